// The bearer token and the sign-in code never leave the program in the clear:
// not on standard error (the process log at its most verbose, Qt's own
// warnings), not in the log pane, not in any file under the state directory.
// One run through sign-in, restore, sign-out and a token the service rejects.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>

#include "auth_probe.h"
#include "client/routes.h"
#include "common/log.h"
#include "state/session_store.h"
#include "support/stderr_capture.h"
#include "support/test_support.h"
#include "tools/standin/standin_server.h"

namespace hintwell::test {
namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::int64_t> chat_of(const SessionFile& saved) {
    if (saved.chat_id && saved.chat_id->is_number_integer())
        return saved.chat_id->get<std::int64_t>();
    return std::nullopt;
}

bool settings_done(const OverlayWindow& w, QTextEdit* pane) {
    for (const QString& line : pane_lines(w, pane)) {
        if (line.startsWith("Промпт: ") || line.startsWith("Режимы: fallback ("))
            return true;
    }
    return false;
}

TEST(Secrets, TokenAndCodeStayOutOfStderrLogPaneAndStateFiles) {
    qt_app();
    TempHome home;
    const fs::path stderr_file = make_temp_dir("hintwell-stderr") / "stderr.txt";

    const std::string token = "tok-7Hq2ZrX9-SECRET-41d0";
    const std::string code = "731905";
    standin::Options options;
    options.token = token;
    options.code = code;
    standin::StandinServer server(options);

    const LogLevel previous_threshold = log_threshold();
    set_log_threshold(LogLevel::Debug);  // the most the process ever writes
    StderrCapture err(stderr_file);
    QString panes;

    const auto sign_in = [&] {
        auto w = std::make_unique<AuthProbe>(server.url(), "", std::nullopt);
        // The start-up's own status must not come after the sign-in's.
        EXPECT_TRUE(wait_for([&] {
            return pane_lines(*w, w->log).contains("Клиентский вход: бот → /web → код сюда");
        }));
        w->code_edit->setText(QString::fromStdString(code));
        w->login_btn->click();
        EXPECT_TRUE(wait_for([&] { return settings_done(*w, w->log); }));
        EXPECT_EQ(w->status_lbl->text(), "Модели загружены");
        panes += w->log->toPlainText();
    };

    sign_in();
    {
        // Restored from the saved session while the service fails its loads
        // (which the process log reports), then signed out.
        server.set_route("GET", routes::MODELS, standin::Response::json({{"detail", "down"}}, 500));
        server.set_route("GET", routes::SETTINGS, standin::Response::text("<html>", 200));
        const SessionFile saved = load_session();
        ASSERT_EQ(saved.token, token);
        auto w = std::make_unique<AuthProbe>(server.url(), *saved.token, chat_of(saved));
        ASSERT_TRUE(wait_for([&] { return settings_done(*w, w->log); }));
        server.reset_routes();
        w->logout_btn->click();
        // The log line is the sign-out's last report.
        ASSERT_TRUE(wait_for([&] { return pane_lines(*w, w->log).contains("Сессия очищена"); }));
        panes += w->log->toPlainText();
    }
    ASSERT_FALSE(load_session().token.has_value());

    sign_in();
    {
        // The service no longer takes the token: the restore signs out.
        server.set_route("GET", routes::AUTH_ME,
                         standin::Response::json({{"detail", "Unauthorized"}}, 401));
        const SessionFile saved = load_session();
        ASSERT_EQ(saved.token, token);
        auto w = std::make_unique<AuthProbe>(server.url(), *saved.token, chat_of(saved));
        ASSERT_TRUE(
            wait_for([&] { return w->status_lbl->text() == "Сессия истекла — войдите снова"; }));
        panes += w->log->toPlainText();
    }
    ASSERT_FALSE(load_session().token.has_value());

    const std::string err_text = err.text();
    err.restore();
    set_log_threshold(previous_threshold);

    // The capture did see the process log, so an absence below means something.
    EXPECT_NE(err_text.find("models fetch failed"), std::string::npos) << err_text;
    EXPECT_NE(err_text.find("settings fetch failed"), std::string::npos) << err_text;
    for (const std::string& secret : {token, code}) {
        EXPECT_EQ(err_text.find(secret), std::string::npos) << "stderr holds " << secret;
        EXPECT_FALSE(panes.contains(QString::fromStdString(secret))) << secret;
        for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
            if (entry.is_regular_file()) {
                EXPECT_EQ(file_text(entry.path()).find(secret), std::string::npos)
                    << entry.path() << " holds " << secret;
            }
        }
    }
    std::error_code ignored;
    fs::remove_all(stderr_file.parent_path(), ignored);
}

}  // namespace
}  // namespace hintwell::test
