// The log file: where it lives, how it rotates, and that it gets the lines
// standard error gets.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/files.h"
#include "common/log.h"
#include "common/log_file.h"
#include "support/stderr_capture.h"
#include "support/test_support.h"

namespace hintwell {
namespace {
namespace fs = std::filesystem;

#if defined(_WIN32)
// What write_line puts after each line on this system. Files are compared byte for byte, so
// expected texts and sizes have to include it.
constexpr const char* EOL = "\r\n";
#else
constexpr const char* EOL = "\n";
#endif

// Gives each test a log folder two levels below a fresh temporary one. The fixture doesn't create
// those levels, so open() has to.
class LogFileTest : public ::testing::Test {
  protected:
    void TearDown() override { fs::remove_all(dir_); }

    fs::path file(const std::string& name) const { return dir_ / name; }
    // Names come in a fixed order, current file first, so the result can be compared with a list
    // directly. It also looks for .4, which would show up if one old file too many were kept.
    std::vector<std::string> present() const {
        std::vector<std::string> names;
        for (const char* name : {"hintwell.log", "hintwell.log.1", "hintwell.log.2",
                                 "hintwell.log.3", "hintwell.log.4"}) {
            if (fs::exists(dir_ / name))
                names.push_back(name);
        }
        return names;
    }

    const fs::path dir_ = test::make_temp_dir("hintwell-logfile") / "logs" / "deeper";
};

TEST_F(LogFileTest, CreatesItsFolderAndAppendsToWhatIsThere) {
    {
        // The inner block ends this log's life before a second one opens the same file, as when
        // the program is started again.
        RotatingLogFile log(file("hintwell.log"));
        log.open();
        log.write_line("first");
    }
    RotatingLogFile log(file("hintwell.log"));
    log.open();
    log.write_line("second");
    EXPECT_EQ(test::read_text(file("hintwell.log")), std::string("first") + EOL + "second" + EOL);
#if !defined(_WIN32)
    // Only the owner may enter the folder or read and write the file. The mask drops bits beyond
    // the nine permission bits before comparing.
    EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(file("hintwell.log")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
#endif
}

// A line that would take the file past the limit starts a new one; three old
// files are kept, the oldest goes.
TEST_F(LogFileTest, RotatesBeforeTheLimitKeepingThreeOldFiles) {
    // The line end is part of the 99 bytes: 98 characters before an LF, 97 before a CR and LF.
    const std::string line(99 - std::string(EOL).size(), 'x');  // 99 bytes with its line end
    RotatingLogFile log(file("hintwell.log"), 300, 3);
    log.open();
    struct Step {
        int lines_so_far;
        std::vector<std::string> files;
    };
    const std::vector<Step> steps = {
        {3, {"hintwell.log"}},  // 297 bytes: still one file
        {4, {"hintwell.log", "hintwell.log.1"}},
        {6, {"hintwell.log", "hintwell.log.1"}},
        {7, {"hintwell.log", "hintwell.log.1", "hintwell.log.2"}},
        {10, {"hintwell.log", "hintwell.log.1", "hintwell.log.2", "hintwell.log.3"}},
        {13, {"hintwell.log", "hintwell.log.1", "hintwell.log.2", "hintwell.log.3"}},
        {22, {"hintwell.log", "hintwell.log.1", "hintwell.log.2", "hintwell.log.3"}},
    };
    int written = 0;
    for (const auto& step : steps) {
        // The count carries over from step to step. The last two characters of each line are
        // swapped for its number's last digit and "#", which marks the line without changing its
        // length.
        for (; written < step.lines_so_far; ++written)
            log.write_line(line.substr(0, line.size() - 2) + std::to_string(written % 10) + "#");
        SCOPED_TRACE(written);
        EXPECT_EQ(present(), step.files);
        for (const auto& name : present())
            EXPECT_LE(fs::file_size(file(name)), 300u) << name;
    }
    // Lines 0..21: the 22nd alone in the current file; 18..20 in .1, 15..17 in
    // .2, 12..14 in .3; the older ones are gone.
    EXPECT_EQ(test::read_text(file("hintwell.log")), line.substr(0, line.size() - 2) + "1#" + EOL);
    const std::string oldest = test::read_text(file("hintwell.log.3"));
    EXPECT_NE(oldest.find("2#"), std::string::npos);
    EXPECT_NE(oldest.find("4#"), std::string::npos);
    EXPECT_EQ(oldest.find("1#"), std::string::npos);
}

TEST_F(LogFileTest, ALineLongerThanTheLimitStillGoesInAFileOfItsOwn) {
    // Each write here rotates: 200 characters can't join "short" under a limit of 50, and "after"
    // can't join them. The long line is neither cut nor split, so a file can exceed the limit by
    // holding one such line.
    RotatingLogFile log(file("hintwell.log"), 50, 3);
    log.open();
    log.write_line("short");
    log.write_line(std::string(200, 'y'));
    log.write_line("after");
    EXPECT_EQ(test::read_text(file("hintwell.log.2")), std::string("short") + EOL);
    EXPECT_EQ(test::read_text(file("hintwell.log.1")), std::string(200, 'y') + EOL);
    EXPECT_EQ(test::read_text(file("hintwell.log")), std::string("after") + EOL);
}

TEST_F(LogFileTest, OpenFailsLoudlyWhereNoFolderCanBeMade) {
    // A regular file stands where a folder is needed, so creating the folder fails whatever rights
    // the user has.
    test::write_text(dir_.parent_path() / "blocker", "a file where the folder should be");
    RotatingLogFile log(dir_.parent_path() / "blocker" / "hintwell.log");
    EXPECT_THROW(log.open(), std::system_error);
    // After a failed open() the object can still be used: the line is dropped and nothing is
    // thrown.
    log.write_line("lost, without a crash");
}

// The file gets exactly the lines standard error gets.
TEST_F(LogFileTest, SinkWritesTheSameLinesToStandardErrorAndTheFile) {
    auto log = std::make_shared<RotatingLogFile>(file("hintwell.log"));
    log->open();
    // The capture file sits in the log folder, which exists only because open() ran above; keep
    // that order.
    const fs::path captured = dir_ / "stderr.txt";
    {
        test::StderrCapture capture(captured);
        // The old sink is kept and put back before the capture ends, so that later tests don't go
        // on writing to this file.
        auto previous = set_log_sink(stderr_and_file_sink(log));
        constexpr Logger logger{"overlay"};
        logger.info("Скрытие при захвате: вкл");
        try {
            throw std::runtime_error("device gone");
        } catch (...) {
            logger.exception("capture stop on exit failed");
        }
        set_log_sink(previous);
    }
    std::string in_file = test::read_text(file("hintwell.log"));
#if defined(_WIN32)
    // The log file has CR and LF on Windows while the captured text is compared with LF alone, so
    // the CRs are taken out first. After an erase, at points to the LF and the search goes on from
    // there.
    for (auto at = in_file.find("\r\n"); at != std::string::npos; at = in_file.find("\r\n", at))
        in_file.erase(at, 1);
#endif
    const std::string on_stderr = test::read_text(captured);
    EXPECT_EQ(in_file, on_stderr);
    EXPECT_NE(on_stderr.find("[INFO] overlay: Скрытие при захвате: вкл\n"), std::string::npos);
    EXPECT_NE(on_stderr.find("device gone"), std::string::npos);
}

TEST(LogDir, FollowsTheSystemsConvention) {
    test::TempHome home;
#if defined(_WIN32)
    // LOCALAPPDATA decides when it is set; without it the path is built from the home folder, as
    // checked below.
    set_env("LOCALAPPDATA", path_text(home.path() / "Local"));
    EXPECT_EQ(log_file_path(), home.path() / "Local" / "Hintwell" / "logs" / "hintwell.log");
    unset_env("LOCALAPPDATA");
    EXPECT_EQ(log_dir(), home.path() / "AppData" / "Local" / "Hintwell" / "logs");
#else
    struct Case {
        std::optional<std::string> xdg_state_home;
        fs::path expected;
    };
    // XDG_STATE_HOME counts only if it is an absolute path. Unset, empty and relative values all
    // lead to .local/state under the home folder.
    const std::vector<Case> cases = {
        {std::nullopt, home.path() / ".local/state/hintwell"},
        {"", home.path() / ".local/state/hintwell"},
        {"relative/state", home.path() / ".local/state/hintwell"},  // ignored: not absolute
        {"/var/tmp/st", "/var/tmp/st/hintwell"},
    };
    for (const auto& c : cases) {
        // Each case sets or clears the variable, so the value from the case before can't leak into
        // it.
        if (c.xdg_state_home)
            set_env("XDG_STATE_HOME", *c.xdg_state_home);
        else
            unset_env("XDG_STATE_HOME");
        EXPECT_EQ(log_file_path(), c.expected / "hintwell.log")
            << c.xdg_state_home.value_or("(unset)");
    }
#endif
}

}  // namespace
}  // namespace hintwell
