// One copy per user: the lock and the channel a second start (or the
// installer) uses to reach the running copy.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/env.h"
#include "common/files.h"
#include "platform/instance.h"
#include "support/test_support.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#endif

namespace hintwell {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Requests as the handler saw them, waited for from the test's thread.
class Received {
  public:
    // The returned function keeps a pointer to this object, so a Received has to be declared
    // before its server: locals are destroyed in reverse order and the server then goes first. The
    // lock is needed because the server may call from a thread of its own.
    InstanceServer::Handler handler() {
        return [this](InstanceRequest request) {
            std::lock_guard lock(mutex_);
            seen_.push_back(request);
            changed_.notify_all();
        };
    }
    // Returns a copy taken under the lock, as soon as count requests are there or after five
    // seconds with whatever has come. A lost request thus shows up as an unequal list and not as a
    // hanging test, and a surplus one already received is in the list too.
    std::vector<InstanceRequest> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 5s, [&] { return seen_.size() >= count; });
        return seen_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<InstanceRequest> seen_;
};

// Gives each test its own lock and channel names, kept apart from those of a copy that is really
// running.
class InstanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
#if defined(_WIN32)
        // Names of this test process alone: the suites run side by side.
        const std::string id = std::to_string(GetCurrentProcessId());
        // The names differ by process but not by test, so each test must let go of its lock and
        // servers before the next one starts.
        names_ = {"Local\\HintwellTest-" + id, "\\\\.\\pipe\\HintwellTest-" + id};
#else
        saved_runtime_ = get_env("XDG_RUNTIME_DIR");
        // Has to come before instance_names, which takes the folder for the lock and the socket
        // from this variable.
        set_env("XDG_RUNTIME_DIR", path_text(dir_));
        names_ = instance_names(dir_ / "state");
#endif
    }
    void TearDown() override {
#if !defined(_WIN32)
        // A variable that was not set before is removed again, since an empty value is not the
        // same as none.
        if (saved_runtime_)
            set_env("XDG_RUNTIME_DIR", *saved_runtime_);
        else
            unset_env("XDG_RUNTIME_DIR");
#endif
        // With an error code remove_all reports a failure without throwing, so a leftover folder
        // does not fail the test.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    const fs::path dir_ = test::make_temp_dir("hintwell-instance");
    std::optional<std::string> saved_runtime_;
    InstanceNames names_;
};

TEST_F(InstanceTest, TheLockIsHeldOnceAndFreedWithItsHolder) {
    {
        InstanceLock first(names_.lock);
        EXPECT_TRUE(first.owned());
        EXPECT_EQ(first.error(), "");
        // The second holder is in the same process, so the lock must also exclude there and not
        // just between processes.
        InstanceLock second(names_.lock);
        EXPECT_FALSE(second.owned());
    }
    // Both earlier objects are gone by now; taking the lock again shows that the destructor of the
    // first one freed it.
    InstanceLock again(names_.lock);
    EXPECT_TRUE(again.owned());
}

TEST_F(InstanceTest, RequestsReachTheRunningCopyAndAreAnswered) {
    Received received;
    InstanceServer server(names_.channel, received.handler());
    EXPECT_TRUE(send_instance_request(names_.channel, InstanceRequest::show, 5s));
    EXPECT_TRUE(send_instance_request(names_.channel, InstanceRequest::quit, 5s));
    EXPECT_TRUE(send_instance_request(names_.channel, InstanceRequest::show, 5s));
    // Compares the whole list, so the order of arrival counts and the repeated show must not be
    // merged with the first.
    EXPECT_EQ(received.wait_for(3),
              (std::vector{InstanceRequest::show, InstanceRequest::quit, InstanceRequest::show}));
}

// A copy still starting (the lock taken, the channel not yet open) is waited for.
TEST_F(InstanceTest, ARequestWaitsForACopyThatIsStillStarting) {
    Received received;
    std::optional<InstanceServer> server;
    // Opens the channel 300 ms after the sender may have begun, well inside its limit of five
    // seconds. Only this thread touches server until the join.
    std::thread starter([&] {
        std::this_thread::sleep_for(300ms);
        server.emplace(names_.channel, received.handler());
    });
    const bool answered = send_instance_request(names_.channel, InstanceRequest::show, 5s);
    // Joined before the checks, because destroying a thread that is still joinable would end the
    // whole program.
    starter.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(received.wait_for(1), std::vector{InstanceRequest::show});
}

TEST_F(InstanceTest, NobodyListeningFailsWithinTheLimit) {
    const auto start = Clock::now();
    EXPECT_FALSE(send_instance_request(names_.channel, InstanceRequest::show, 300ms));
    // Ten times the limit given to the call, which leaves room for a slow machine but still
    // catches a sender that ignores its limit.
    EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(InstanceTest, TheChannelIsFreeAgainWhenTheServerStops) {
    {
        // Its handler drops what it gets, so the quit seen below can only have come through the
        // second server.
        InstanceServer first(names_.channel, [](InstanceRequest) {});
    }
    Received received;
    InstanceServer second(names_.channel, received.handler());
    EXPECT_TRUE(send_instance_request(names_.channel, InstanceRequest::quit, 5s));
    EXPECT_EQ(received.wait_for(1), std::vector{InstanceRequest::quit});
}

// One line end, "\n" or "\r\n", may follow the word or be absent. Other letter case, further
// words, an empty line and a second line give no request at all.
TEST(InstanceRequestText, OnlyTheTwoRequestsAreUnderstood) {
    const std::vector<std::pair<std::string, std::optional<InstanceRequest>>> cases = {
        {"show\n", InstanceRequest::show}, {"quit\r\n", InstanceRequest::quit},
        {"show", InstanceRequest::show},   {"SHOW\n", std::nullopt},
        {"show now\n", std::nullopt},      {"", std::nullopt},
        {"quit\nshow\n", std::nullopt},
    };
    for (const auto& [line, expected] : cases)
        EXPECT_EQ(parse_instance_request(line), expected) << line;
    EXPECT_EQ(instance_request_text(InstanceRequest::show), "show");
    EXPECT_EQ(instance_request_text(InstanceRequest::quit), "quit");
}

#if defined(_WIN32)
TEST(InstanceNamesWin, TheInstallerCanNameThem) {
    const auto saved = get_env("USERNAME");
    set_env("USERNAME", "Анна Петрова");
    // The state folder passed in plays no part on Windows. The user name goes into the pipe's name
    // unchanged, with its space and Cyrillic letters, while the lock's name has no user in it.
    const InstanceNames names = instance_names("C:\\ignored");
    EXPECT_EQ(names.lock, "Local\\Hintwell");
    EXPECT_EQ(names.channel, "\\\\.\\pipe\\Hintwell-Анна Петрова");
    if (saved)
        set_env("USERNAME", *saved);
}

// Another program that made a pipe of this name first is not taken over.
TEST_F(InstanceTest, APipeSomeoneElseMadeIsNotShared) {
    InstanceServer first(names_.channel, [](InstanceRequest) {});
    // The first server plays the other program. The constructor must throw, or two servers could
    // take turns at answering on one pipe.
    EXPECT_THROW(InstanceServer(names_.channel, [](InstanceRequest) {}), std::system_error);
}
#else
TEST_F(InstanceTest, NamesLiveInTheRuntimeFolderOnePairPerStateFolder) {
    EXPECT_EQ(fs::path(names_.lock).parent_path(), dir_);
    EXPECT_EQ(fs::path(names_.channel).parent_path(), dir_);
    // Two state folders mean two independent copies, and the same folder must give the same name
    // each time, or a second start would not find the first.
    EXPECT_NE(instance_names(dir_ / "other").channel, names_.channel);
    EXPECT_EQ(instance_names(dir_ / "state").channel, names_.channel);
    // Without a runtime folder: beside the state files.
    unset_env("XDG_RUNTIME_DIR");
    EXPECT_EQ(fs::path(instance_names(dir_ / "state").channel).parent_path(), dir_ / "state");
}

// What a crash leaves: a socket file nobody listens on any more.
TEST_F(InstanceTest, AStaleSocketNeitherAnswersNorBlocksTheNextCopy) {
    // Binding creates the socket file, and closing the descriptor does not remove it, so the path
    // exists with nobody behind it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, names_.channel.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ::close(fd);
    ASSERT_TRUE(fs::exists(names_.channel));

    EXPECT_FALSE(send_instance_request(names_.channel, InstanceRequest::show, 300ms));
    Received received;
    // The constructor has to get past the dead file, since bind refuses a path that already
    // exists.
    InstanceServer server(names_.channel, received.handler());
    EXPECT_TRUE(send_instance_request(names_.channel, InstanceRequest::show, 5s));
    EXPECT_EQ(received.wait_for(1), std::vector{InstanceRequest::show});
    // Only this user may connect.
    EXPECT_EQ(
        fs::status(names_.channel).permissions() & (fs::perms::group_all | fs::perms::others_all),
        fs::perms::none);
}

// A peer that connects and says nothing, or something else, holds nobody up.
TEST_F(InstanceTest, SilentAndUnknownPeersAreDroppedAndServingGoesOn) {
    Received received;
    InstanceServer server(names_.channel, received.handler());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, names_.channel.c_str());
    // Connected first and left open without a byte sent, so the server has to get past it to reach
    // the real request.
    const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int junk = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(junk, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(junk, "rm -rf\n", 7, 0), 7);
    const auto start = Clock::now();
    EXPECT_TRUE(send_instance_request(names_.channel, InstanceRequest::show, 5s));
    // Stays below the sender's own limit of five seconds, so an answer that arrives only just in
    // time still fails.
    EXPECT_LT(Clock::now() - start, 4s);
    char answer[8] = {};
    // Zero means that the server closed the connection and a negative result that it was reset; a
    // positive one would mean that an unknown request was answered.
    EXPECT_LE(::recv(junk, answer, sizeof answer, 0), 0) << "junk got an answer: " << answer;
    ::close(silent);
    ::close(junk);
    // The list holds the show alone, so the unknown line never reached the handler.
    EXPECT_EQ(received.wait_for(1), std::vector{InstanceRequest::show});
}
#endif

}  // namespace
}  // namespace hintwell
