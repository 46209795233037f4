// The roles and prompt dialog, driven against the in-process stand-in service.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QThread>
#include <QTimer>

#include "client/api_client.h"
#include "client/routes.h"
#include "gui/dialog/dialog_probe.h"
#include "gui/window/window_probe.h"
#include "prompts/hintwell_roles.h"
#include "state/roles_store.h"
#include "support/test_support.h"
#include "tools/standin/standin_server.h"
#include "ui/prompt_dialog.h"

namespace hintwell::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using standin::RecordedRequest;
using standin::Response;
using standin::StandinServer;

constexpr const char* PROGRAMMER = "builtin:programmer";
constexpr const char* QA = "builtin:qa";
// The dialog tells the default role from the other built-in ones by its status text: this one goes
// with PROGRAMMER, the next with roles such as QA.
constexpr const char* DEFAULT_ROLE_STATUS =
    "Дефолтная роль (программист) — её текст эталон для «Восстановить»";
constexpr const char* BUILTIN_ROLE_STATUS =
    "Встроенная роль — можно править текст и сохранить как активный промпт";

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// Makes the slot behind the roles button callable, and reads the remembered role and the active
// prompt straight from the window's settings, so a test can compare them with what the dialog
// shows.
class DialogWindow : public OverlayProbe {
  public:
    using OverlayProbe::OverlayProbe;

    using OverlayWindow::_open_prompt_dialog;

    std::string selected_role() { return settings().selected_role_id(); }
    std::string system_prompt() { return settings().system_prompt(); }
};

// value() throws on an unknown id, so a mistyped constant fails the test instead of comparing
// against an empty text.
std::string builtin_prompt(const char* id) {
    return get_builtin_role(id).value().prompt;
}

class PromptDialogTest : public ::testing::Test {
  protected:
    void SetUp() override { qt_app(); }

    // A window talking to `base` (the stand-in by default), signed in unless told.
    std::unique_ptr<DialogWindow> make_window(const std::optional<std::string>& base = {},
                                              bool signed_in = true) {
        // The empty token starts the window signed out whatever `signed_in` says; the sign-in
        // comes afterwards by hand.
        auto w = std::make_unique<DialogWindow>(base.value_or(server_.url()), "", std::nullopt);
        // The start-up worker reports the missing token once; let that land
        // before the test looks at the status line.
        EXPECT_TRUE(wait_for([&] { return w->log->toPlainText().contains("Клиентский вход"); }));
        // Calling the handler directly skips the code exchange. It sends no request, which
        // SignedOutOpensNothing relies on when it expects zero hits from a signed-in window too.
        if (signed_in)
            w->_on_auth(AuthInfo{token(), nullptr, nullptr});
        return w;
    }

    // Uses show() instead of a blocking call, so the test can click and read while the dialog is
    // up. The window is the dialog's parent and would delete it as a child, so the returned
    // pointer must go before the window does: declare it after the window, or reset it first.
    std::unique_ptr<DialogProbe> open(DialogWindow& w) {
        auto dialog = std::make_unique<DialogProbe>(w);
        dialog->show();
        QCoreApplication::processEvents();
        return dialog;
    }

    const std::string& token() const { return server_.options().token; }

    // Reads and saves share one route, so the method tells them apart. The result is a copy taken
    // at the time of the call.
    std::vector<RecordedRequest> settings_saves() const {
        std::vector<RecordedRequest> out;
        for (auto& request : server_.requests(routes::SETTINGS)) {
            if (request.method == "PUT")
                out.push_back(request);
        }
        return out;
    }
    // The first settings save (opening with own roles on the service also
    // reads the settings).
    std::optional<RecordedRequest> wait_for_settings_save() const {
        // A timeout gives an empty result, which callers must check before use. A test that saved
        // settings during its own setup has to clear the recorded requests first, or front()
        // returns that earlier save.
        if (!wait_for([&] { return !settings_saves().empty(); }))
            return std::nullopt;
        return settings_saves().front();
    }

    // Creates the role with a client of its own, past the window and the dialog, and returns the
    // id the service gave it. The call is finished on return, so a dialog opened next can list the
    // role.
    std::string own_api_role(const std::string& title, const std::string& prompt) {
        const json answer =
            ServiceClient(server_.url(), token()).create_hintwell_role(title, prompt);
        return answer["role"]["id"].get<std::string>();
    }

    // Both files sit in the temporary home, so their absence or exact bytes can be checked without
    // touching a real profile.
    fs::path roles_path() const { return home_.state_dir() / "roles.json"; }
    fs::path prefs_path() const { return home_.state_dir() / "prefs.json"; }

    // Members are destroyed in reverse order: the server stops first, then the home directory
    // goes.
    TempHome home_;
    StandinServer server_;
};

// Covers both halves of the condition: no token with an address, and a token with the address
// field emptied. Both give the same message.
TEST_F(PromptDialogTest, SignedOutOpensNothing) {
    struct Case {
        bool signed_in;
        bool with_base;
    };
    for (const Case c : {Case{false, true}, Case{true, false}}) {
        auto w = make_window(std::nullopt, c.signed_in);
        if (!c.with_base)
            w->base_edit->clear();
        // Should a dialog open anyway, close it so the test reports instead of hanging.
        int opened = 0;
        QTimer guard;
        QObject::connect(&guard, &QTimer::timeout, [&] {
            for (auto* dialog : w->findChildren<PromptDialog*>()) {
                ++opened;
                dialog->reject();
            }
        });
        // If a modal dialog did open, click() would not return, but its nested event loop still
        // runs timers, so the guard can count the dialog and reject it.
        guard.start(10);

        w->prompt_btn->click();
        QCoreApplication::processEvents();

        EXPECT_EQ(opened, 0);
        EXPECT_EQ(w->status_lbl->text(), "Сначала войдите кодом из бота (/web)");
        // The server is shared by both rounds, so zero here also means that neither window's
        // start-up sent a request.
        EXPECT_EQ(server_.hit_count(), 0u);
    }
}

// The only test that goes through the window's own blocking call; the others open a DialogProbe
// with show(). Each round checks the whole layout and then closes the dialog in a different way.
TEST_F(PromptDialogTest, OpensModallyAsLaidOutAndEveryWayOfClosingReturns) {
    auto w = make_window();
    enum class Close { Button, Escape, TitleBar };
    for (const Close how : {Close::Button, Close::Escape, Close::TitleBar}) {
        bool seen = false;
        // Queued before the blocking call below and run by the dialog's own event loop, which is
        // the one chance to look at it while it is open.
        QTimer::singleShot(0, w.get(), [&] {
            auto* d = qobject_cast<PromptDialog*>(QApplication::activeModalWidget());
            if (!d) {  // not modal: close whatever opened so the test does not hang
                for (auto* other : w->findChildren<PromptDialog*>())
                    other->reject();
                return;
            }
            seen = true;
            EXPECT_EQ(d->parentWidget(), w.get());
            EXPECT_EQ(d->windowTitle(), "Роли и промпт Hintwell");
            EXPECT_TRUE(d->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
            // The mask strips the hint bits, such as stay-on-top, and leaves the window type alone
            // for the comparison.
            EXPECT_EQ(d->windowFlags() & Qt::WindowType_Mask, Qt::Dialog);
            EXPECT_EQ(d->size(), QSize(560, 520));

            const auto labels = d->findChildren<QLabel*>();
            // The exact counts here and below guard the indexes: an added widget fails the count
            // instead of shifting the later checks onto the wrong one.
            ASSERT_EQ(labels.size(), 3);  // info, storage caption, status
            EXPECT_EQ(labels[0]->text(),
                      "Выберите роль или создайте свою (до 5). «Восстановить по умолчанию» всегда "
                      "возвращает промпт программиста/схемотехника.");
            EXPECT_TRUE(labels[0]->wordWrap());
            EXPECT_EQ(labels[0]->styleSheet(), "color: #9aa0a6;");
            EXPECT_EQ(labels[1]->text(), "Хранение ролей:");
            EXPECT_EQ(labels[2]->text(), DEFAULT_ROLE_STATUS);
            EXPECT_EQ(labels[2]->styleSheet(), "color: #c5c9ce; font-size: 11px;");

            const auto combos = d->findChildren<QComboBox*>();
            ASSERT_EQ(combos.size(), 2);  // storage, roles
            QComboBox* storage = combos[0];
            ASSERT_EQ(storage->count(), 2);
            EXPECT_EQ(storage->itemText(0), "На этом ПК (Desktop)");
            EXPECT_EQ(storage->itemData(0).toString(), "desktop");
            EXPECT_EQ(storage->itemText(1), "На сервере (API)");
            EXPECT_EQ(storage->itemData(1).toString(), "api");
            EXPECT_EQ(storage->currentIndex(), 0);
            // The 25 built-in roles and nothing else, since this home has no roles file yet.
            EXPECT_EQ(combos[1]->count(), 25);
            EXPECT_EQ(combos[1]->currentData().toString(), PROGRAMMER);

            const auto line_edits = d->findChildren<QLineEdit*>();
            ASSERT_EQ(line_edits.size(), 1);
            EXPECT_EQ(line_edits[0]->placeholderText(), "Название роли");
            const auto editors = d->findChildren<QTextEdit*>();
            ASSERT_EQ(editors.size(), 1);
            EXPECT_EQ(editors[0]->placeholderText(), "Текст промпта…");

            // Keyed by caption, so two buttons with the same caption would fall into one entry and
            // miss the count of five.
            QMap<QString, QPushButton*> buttons;
            for (auto* button : d->findChildren<QPushButton*>())
                buttons[button->text()] = button;
            ASSERT_EQ(buttons.size(), 5);
            EXPECT_EQ(buttons["Новая"]->objectName(), "secondary");
            EXPECT_EQ(buttons["Удалить"]->objectName(), "secondary");
            EXPECT_FALSE(buttons["Удалить"]->isEnabled());
            auto* box = d->findChild<QDialogButtonBox*>();
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->buttonRole(buttons["Сохранить / применить"]),
                      QDialogButtonBox::AcceptRole);
            EXPECT_EQ(box->buttonRole(buttons["Восстановить по умолчанию"]),
                      QDialogButtonBox::ActionRole);
            EXPECT_EQ(box->buttonRole(buttons["Закрыть"]), QDialogButtonBox::RejectRole);

            switch (how) {
                case Close::Button:
                    buttons["Закрыть"]->click();
                    break;
                case Close::Escape:
                    QTest::keyClick(d, Qt::Key_Escape);
                    break;
                case Close::TitleBar:
                    // close() goes through the close event, as the title bar's button does, and
                    // not through the Close button's click.
                    d->close();
                    break;
            }
        });
        w->_open_prompt_dialog();  // returns once the dialog is closed

        // Without this a dialog that was not modal would pass unnoticed, because the callback
        // returns early in that case and skips the checks.
        EXPECT_TRUE(seen);
        EXPECT_TRUE(w->findChildren<PromptDialog*>().isEmpty());  // discarded
    }
    // Closing changes nothing: no save, no roles file.
    EXPECT_TRUE(settings_saves().empty());
    EXPECT_FALSE(fs::exists(roles_path()));
}

// Opens the dialog three times on one window: with no roles file, with a remembered built-in role,
// and with an own role in the file. The list is built anew at each opening, so changes made in
// between show up.
TEST_F(PromptDialogTest, DesktopStorageListsBuiltinRolesThenOwnRoles) {
    auto w = make_window();
    {
        auto d = open(*w);
        const QStringList items = d->items();
        const auto builtin = list_builtin_roles();
        ASSERT_EQ(items.size(), 25);
        ASSERT_EQ(builtin.size(), 25u);
        EXPECT_EQ(items[0], "★ " + qs(builtin[0].title));
        // Starts at 1 because item 0 is the default role, whose title carries the star and was
        // compared above.
        for (int i = 1; i < 25; ++i) {
            EXPECT_EQ(items[i], qs(builtin[i].title));
            EXPECT_EQ(d->role_combo->itemData(i).toString(), qs(builtin[i].id));
        }
        EXPECT_EQ(d->current_id(), PROGRAMMER);
        // This window was given no prompt state from the service, so the programmer role shows the
        // text built into the program.
        EXPECT_EQ(d->edit->toPlainText(), qs(std::string(HINTWELL_ADDENDUM)));
        EXPECT_TRUE(d->name_edit->isReadOnly());
        EXPECT_FALSE(d->del_btn->isEnabled());
        EXPECT_EQ(d->status->text(), DEFAULT_ROLE_STATUS);
    }
    EXPECT_FALSE(fs::exists(roles_path()));  // reading never creates the file

    // The remembered role is selected at the next opening.
    w->settings().select_role(QA);
    {
        auto d = open(*w);
        EXPECT_EQ(d->current_id(), QA);
        EXPECT_EQ(d->edit->toPlainText(), qs(builtin_prompt(QA)));
        EXPECT_EQ(d->status->text(), BUILTIN_ROLE_STATUS);
    }

    // Own roles of the local file follow the built-in ones, marked.
    const Role own = create_local_role("Аналитик данных", std::string("Спрашивают про SQL."));
    auto d = open(*w);
    ASSERT_EQ(d->items().size(), 26);
    EXPECT_EQ(d->items().back(), "• Аналитик данных");
    ASSERT_TRUE(d->select(own.id));
    // Selecting is enough to remember the role; nothing was saved or closed yet.
    EXPECT_EQ(w->selected_role(), own.id);
    EXPECT_EQ(d->name_edit->text(), "Аналитик данных");
    EXPECT_FALSE(d->name_edit->isReadOnly());
    EXPECT_FALSE(d->edit->isReadOnly());
    EXPECT_EQ(d->edit->toPlainText(), "Спрашивают про SQL.");
    EXPECT_TRUE(d->del_btn->isEnabled());
    EXPECT_EQ(d->status->text(), "Своя роль");
}

// The dialog has to open even when the role list cannot be fetched. It keeps "api" as the storage
// instead of falling back to the desktop file, shows the 25 built-in roles, and reports the
// failure in the window's log.
TEST_F(PromptDialogTest, ApiStorageWithTheServiceUnreachableShowsBuiltinRolesOnly) {
    std::string closed;
    {
        StandinServer gone;
        closed = gone.url();
    }  // its port now refuses connections at once
    // Set before the window and the dialog exist, so the dialog opens with this storage already
    // chosen.
    set_roles_storage_pref("api");
    create_local_role("Локальная роль", std::nullopt);  // must not appear with "api"

    auto w = make_window(closed);
    auto d = open(*w);

    EXPECT_EQ(d->storage_combo->currentData().toString(), "api");
    EXPECT_EQ(d->items().size(), 25);
    EXPECT_FALSE(d->items().join('\n').contains("Локальная роль"));
    EXPECT_EQ(d->current_id(), PROGRAMMER);
    const QStringList lines = w->log->toPlainText().split('\n');
    const auto it = std::find_if(lines.begin(), lines.end(),
                                 [](const QString& line) { return line.startsWith("Роли API: "); });
    ASSERT_NE(it, lines.end()) << w->log->toPlainText().toStdString();
    EXPECT_GT(it->size(), QString("Роли API: ").size());  // the error's own text follows
}

// The role choice and the text have different lifetimes: the choice is kept as soon as it is made,
// while typed text is dropped unless saved. The second opening shows both, with QA selected and
// its built-in text back in the editor.
TEST_F(PromptDialogTest, PickingARoleAndClosingOnlyRemembersTheRole) {
    auto w = make_window();
    {
        auto d = open(*w);
        ASSERT_TRUE(d->select(QA));
        EXPECT_EQ(w->selected_role(), QA);
        d->edit->setPlainText("набранный и не сохранённый текст");
        d->close_btn->click();
        EXPECT_FALSE(d->isVisible());
        EXPECT_EQ(d->result(), QDialog::Rejected);
    }
    auto d = open(*w);
    EXPECT_EQ(d->current_id(), QA);
    EXPECT_EQ(d->edit->toPlainText(), qs(builtin_prompt(QA)));

    d.reset();
    w.reset();  // waits for any worker the dialog might have started
    EXPECT_TRUE(settings_saves().empty());
}

// Saving a built-in role sends its text as the active prompt and stores no role. The dialog closes
// at once; the status line changes when the service has answered.
TEST_F(PromptDialogTest, EditedBuiltinTextIsAppliedAndTheListKeepsTheBuiltinText) {
    auto w = make_window();
    {
        auto d = open(*w);
        ASSERT_TRUE(d->select(QA));
        d->edit->setPlainText("  \n Мой промпт для QA: «говори уверенно»  \n");
        d->save_btn->click();
        EXPECT_FALSE(d->isVisible());
        EXPECT_EQ(d->result(), QDialog::Accepted);
    }
    const auto put = wait_for_settings_save();
    ASSERT_TRUE(put);
    const auto body = put->json();
    // The blanks and line breaks around the text were trimmed before sending; the inner part is
    // unchanged.
    EXPECT_EQ(body["system_prompt"], "Мой промпт для QA: «говори уверенно»");
    EXPECT_EQ(body["output_mode"], "replace_memory");
    EXPECT_FALSE(body.contains("reset_prompt"));
    ASSERT_TRUE(wait_for([&] { return w->status_lbl->text() == "Промпт применён"; }));
    EXPECT_EQ(w->system_prompt(), "Мой промпт для QA: «говори уверенно»");
    EXPECT_FALSE(fs::exists(roles_path()));  // a built-in role is stored nowhere

    auto d = open(*w);
    EXPECT_EQ(d->current_id(), QA);
    // The active prompt is the edited text by now, yet the editor shows the role's own text, since
    // the two are kept apart.
    EXPECT_EQ(d->edit->toPlainText(), qs(builtin_prompt(QA)));
}

// Built-in roles may hold 8000 characters, against 5000 for own ones. A length of 5001 would fail
// under the own-role limit and must pass here; 8000 is the last accepted length and 8001 the first
// refused.
TEST_F(PromptDialogTest, BuiltinRoleTextLimitIsTheWindowsPromptMaxLen) {
    struct Case {
        int length;
        bool applied;
    };
    for (const Case c : {Case{5001, true}, Case{8000, true}, Case{8001, false}}) {
        // The server outlives the round, and the wait below takes the first save on record, which
        // would otherwise be the previous round's.
        server_.clear_requests();
        auto w = make_window();
        // Blanks the status line, so what is read later cannot be left from start-up.
        w->listening_panel().show_status("");
        // This letter takes two bytes in UTF-8, so 8000 of them make 16000 bytes; the accepted
        // case shows that characters are counted, not bytes.
        const QString text(c.length, QChar(u'ж'));
        auto d = open(*w);
        d->edit->setPlainText(text);
        d->save_btn->click();
        EXPECT_EQ(d->isVisible(), !c.applied) << c.length;
        if (c.applied) {
            const auto put = wait_for_settings_save();
            ASSERT_TRUE(put) << c.length;
            // Compares the whole text, so a prompt cut short on the way would fail.
            EXPECT_EQ(put->json()["system_prompt"], text.toStdString());
            EXPECT_TRUE(wait_for([&] { return w->status_lbl->text() == "Промпт применён"; }));
        } else {
            EXPECT_EQ(w->status_lbl->text(), "Промпт слишком длинный (макс. 8000)");
            // That no save was sent can be told once the window is gone, as its destruction waits
            // for workers that might still be sending one.
            d.reset();
            w.reset();
            EXPECT_TRUE(settings_saves().empty());
        }
    }
}

// A text of nothing but blanks counts as empty, including the ideographic space U+3000, which
// trimming ASCII blanks alone would leave in place. The refusal shows in the window's status line.
TEST_F(PromptDialogTest, EmptyEditorIsRefusedAndTheDialogStaysOpen) {
    for (const char* text : {"", " \n\t \u3000"}) {
        auto w = make_window();
        auto d = open(*w);
        d->edit->setPlainText(QString::fromUtf8(text));
        d->save_btn->click();
        EXPECT_TRUE(d->isVisible());
        EXPECT_EQ(w->status_lbl->text(), "Промпт не может быть пустым");
        d.reset();
        w.reset();
        EXPECT_TRUE(settings_saves().empty());
    }
}

// Saving an own role does two things: it rewrites the role in the file, then sends the text as the
// active prompt.
TEST_F(PromptDialogTest, OwnLocalRoleIsSavedToTheFileThenApplied) {
    const Role own = create_local_role("Аналитик", std::string("Старый текст"));
    auto w = make_window();
    auto d = open(*w);
    // Selecting fills the name and text fields from the role, so it has to come before the edits
    // or it would overwrite them.
    ASSERT_TRUE(d->select(own.id));
    d->name_edit->setText("  Аналитик   данных ");
    d->edit->setPlainText("Новый текст роли");
    d->save_btn->click();
    EXPECT_EQ(d->result(), QDialog::Accepted);

    const auto roles = load_local_roles();
    ASSERT_EQ(roles.size(), 1u);
    // The name is tidied on saving: outer blanks go, and the three spaces between the words become
    // one.
    EXPECT_EQ(roles[0].title, "Аналитик данных");
    EXPECT_EQ(roles[0].prompt, "Новый текст роли");
    const auto put = wait_for_settings_save();
    ASSERT_TRUE(put);
    EXPECT_EQ(put->json()["system_prompt"], "Новый текст роли");
}

// Enter in a QDialog presses its default button, and push buttons there are auto-default unless
// told otherwise, so the New button could take the key. One renamed role in the file shows that
// Save took it; a second role would show that New did.
TEST_F(PromptDialogTest, EnterInTheNameFieldSavesInsteadOfCreatingARole) {
    const Role own = create_local_role("Своя", std::string("Текст"));
    auto w = make_window();
    auto d = open(*w);
    // Focus takes effect within the active window, so activation is requested before setFocus().
    d->activateWindow();
    ASSERT_TRUE(d->select(own.id));
    d->name_edit->setFocus();
    d->name_edit->setText("Переименована");
    QTest::keyClick(d->name_edit, Qt::Key_Return);

    EXPECT_EQ(d->result(), QDialog::Accepted);
    const auto roles = load_local_roles();
    ASSERT_EQ(roles.size(), 1u);
    EXPECT_EQ(roles[0].title, "Переименована");
}

// Own roles have tighter limits than the prompt itself: 40 characters for the name and 5000 for
// the text. Lengths 41 and 5001 are the first refused. The 6000 case lies between the own-role
// limit and the window's 8000, so a check against the window's limit alone would let it through.
TEST_F(PromptDialogTest, OwnLocalRoleRefusalsKeepTheDialogOpenAndApplyNothing) {
    struct Case {
        QString name;
        QString text;
        const char* message;
    };
    const Case cases[] = {
        {QString(41, QChar(u'я')), "Текст", "Название слишком длинное (макс. 40 символов)."},
        {"Роль", QString(6000, QChar(u'ж')), "Промпт слишком длинный (макс. 5000 символов)."},
        {"Роль", QString(5001, QChar(u'ж')), "Промпт слишком длинный (макс. 5000 символов)."},
    };
    for (const auto& c : cases) {
        // Each round starts from a file with just one role, so roles do not pile up between cases.
        fs::remove(roles_path());
        server_.clear_requests();
        const Role own = create_local_role("Своя", std::string("Текст"));
        const std::string file_before = read_text(roles_path());

        auto w = make_window();
        auto d = open(*w);
        ASSERT_TRUE(d->select(own.id));
        d->name_edit->setText(c.name);
        d->edit->setPlainText(c.text);
        d->save_btn->click();

        EXPECT_TRUE(d->isVisible()) << c.message;
        EXPECT_EQ(d->status->text(), c.message);
        // Compared byte for byte: a refused save must not leave a half-done change, such as a new
        // name beside the old text.
        EXPECT_EQ(read_text(roles_path()), file_before);
        d.reset();
        w.reset();
        EXPECT_TRUE(settings_saves().empty()) << c.message;
    }
}

// The dialog still lists a role that the file no longer has. Saving it must not bring the role
// back, and the missing role must not stop the prompt from being applied.
TEST_F(PromptDialogTest, OwnLocalRoleRemovedOutsideTheProgramStillAppliesAndCloses) {
    const Role gone = create_local_role("Удалят снаружи", std::string("Текст"));
    // A second role keeps the file non-empty, so the comparison below also shows that the
    // neighbour was left alone.
    create_local_role("Останется", std::string("Текст"));
    auto w = make_window();
    auto d = open(*w);
    ASSERT_TRUE(d->select(gone.id));

    ASSERT_TRUE(delete_local_role(gone.id));  // another program changes the file
    const std::string file_before = read_text(roles_path());

    d->edit->setPlainText("Применить всё равно");
    d->save_btn->click();
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_EQ(read_text(roles_path()), file_before);
    const auto put = wait_for_settings_save();
    ASSERT_TRUE(put);
    EXPECT_EQ(put->json()["system_prompt"], "Применить всё равно");
}

// The counterpart of the local save: one PUT with the new title and text to the role's own
// address, then the settings save that makes the text active.
TEST_F(PromptDialogTest, OwnApiRoleIsUpdatedOnTheServiceThenApplied) {
    set_roles_storage_pref("api");
    const std::string id = own_api_role("Серверная", "Текст");
    auto w = make_window();
    auto d = open(*w);
    ASSERT_EQ(d->items().size(), 26);
    EXPECT_EQ(d->items().back(), "• Серверная");
    ASSERT_TRUE(d->select(id));
    d->name_edit->setText("Переименованная");
    d->edit->setPlainText("Новый текст");
    d->save_btn->click();
    EXPECT_EQ(d->result(), QDialog::Accepted);

    const auto update = server_.requests(routes::ROLE_PREFIX + id);
    // Exactly one request at this address: opening and selecting the role sent none here, nor did
    // creating it.
    ASSERT_EQ(update.size(), 1u);
    EXPECT_EQ(update[0].method, "PUT");
    EXPECT_EQ(update[0].json()["title"], "Переименованная");
    EXPECT_EQ(update[0].json()["prompt"], "Новый текст");
    const auto put = wait_for_settings_save();
    ASSERT_TRUE(put);
    EXPECT_EQ(put->json()["system_prompt"], "Новый текст");
}

// A refused role update stops the whole save: the dialog stays open with the service's answer in
// its status, and the prompt is not applied.
TEST_F(PromptDialogTest, RefusedServiceRoleUpdateKeepsTheDialogOpen) {
    set_roles_storage_pref("api");
    const std::string id = own_api_role("Серверная", "Текст");
    // A proxy's error page: long, and markup that must show as it is.
    std::string page = "<html><body><h1>Conflict</h1><p>";
    // Adds 40 times 18, or 720 characters, with spaces to wrap at; the 200 letters after them have
    // none.
    for (int i = 0; i < 40; ++i)
        page += "upstream rejected ";
    page += std::string(200, 'x') + "</p></body></html>";
    server_.set_route("PUT", routes::ROLE_PREFIX + id,
                      Response::text(page, 409, "text/html; charset=utf-8"));
    auto w = make_window();
    w->listening_panel().show_status("");
    auto d = open(*w);
    ASSERT_TRUE(d->select(id));
    d->edit->setPlainText("Новый текст");
    d->save_btn->click();
    // Lets the layout react to the long message before the width is measured.
    QCoreApplication::processEvents();

    EXPECT_TRUE(d->isVisible());
    EXPECT_TRUE(d->status->text().startsWith("HTTP 409: <html><body><h1>Conflict</h1>"))
        << d->status->text().toStdString();
    EXPECT_EQ(d->status->textFormat(), Qt::PlainText);
    EXPECT_LE(d->width(), 560);  // the message wraps instead of widening the dialog
    // Still blank, so the error went to the dialog and not to the window as well.
    EXPECT_EQ(w->status_lbl->text(), "");
    d.reset();
    w.reset();
    EXPECT_TRUE(settings_saves().empty());
}

// Here the role part succeeds and only the settings save fails. The dialog has closed by then, so
// the error goes to the window's status line, and the prompt in use stays as it was.
TEST_F(PromptDialogTest, FailedApplyShowsTheErrorAndKeepsThePromptState) {
    server_.set_route("PUT", routes::SETTINGS,
                      Response::json({{"detail", "Сервис недоступен"}}, 503));
    auto w = make_window();
    // Gives the window a known active prompt, with the default as the second argument, so an early
    // overwrite by the new text would be seen.
    w->_on_prompt_state("Активный", "По умолчанию");
    auto d = open(*w);
    d->edit->setPlainText("Не дойдёт");
    d->save_btn->click();
    EXPECT_EQ(d->result(), QDialog::Accepted);  // the outcome arrives later
    ASSERT_TRUE(wait_for([&] { return w->status_lbl->text().startsWith("HTTP 503: "); }))
        << w->status_lbl->text().toStdString();
    EXPECT_EQ(w->system_prompt(), "Активный");
}

// Runs the same steps for both storages in one home. The role made in the desktop round is still
// in the file during the api round, so a count of 25 at the second opening also shows that the
// lists are not mixed.
TEST_F(PromptDialogTest, NewRoleIsCreatedAndSelectedInEitherStorage) {
    for (const char* storage : {"desktop", "api"}) {
        set_roles_storage_pref(storage);
        auto w = make_window();
        auto d = open(*w);
        ASSERT_EQ(d->items().size(), 25) << storage;
        d->new_btn->click();

        ASSERT_EQ(d->items().size(), 26) << storage;
        EXPECT_EQ(d->role_combo->currentText(), "• Новая роль");
        // Creating also selects and remembers the role, so the next opening would start on it.
        EXPECT_EQ(w->selected_role(), d->current_id());
        EXPECT_EQ(d->name_edit->text(), "Новая роль");
        EXPECT_FALSE(d->name_edit->isReadOnly());
        EXPECT_EQ(d->edit->toPlainText(), qs(default_new_role_prompt()));
        EXPECT_TRUE(d->del_btn->isEnabled());
        EXPECT_EQ(d->status->text(), "Создана новая роль (базовый промпт без профессии)");
        if (std::string(storage) == "api") {
            ASSERT_EQ(server_.own_roles().size(), 1u);
            EXPECT_EQ(server_.own_roles()[0]["id"], d->current_id());
            EXPECT_EQ(load_local_roles().size(), 1u);  // the desktop one from before
        } else {
            ASSERT_EQ(load_local_roles().size(), 1u);
            EXPECT_EQ(load_local_roles()[0].id, d->current_id());
        }
    }
}

// Fills both storages to the limit of 5, so each list starts at 25 + 5 = 30. A refused creation
// must leave the list, the file and the service's roles as they were, and show the same message in
// the dialog and in the window.
TEST_F(PromptDialogTest, NewRoleBeyondTheLimitShowsWhyInBothPlaces) {
    for (int i = 0; i < HINTWELL_CUSTOM_ROLES_MAX; ++i) {
        create_local_role("Локальная " + std::to_string(i), std::nullopt);
        own_api_role("Серверная " + std::to_string(i), "Текст");
    }
    const std::string file_before = read_text(roles_path());
    for (const char* storage : {"desktop", "api"}) {
        set_roles_storage_pref(storage);
        auto w = make_window();
        auto d = open(*w);
        ASSERT_EQ(d->items().size(), 30) << storage;
        d->new_btn->click();

        const QString message = d->status->text();
        EXPECT_TRUE(message.contains("Лимит своих ролей")) << message.toStdString();
        EXPECT_EQ(w->status_lbl->text(), message);
        // The full wording is checked for the desktop; for the service, the common phrase above is
        // enough.
        if (std::string(storage) == "desktop") {
            EXPECT_EQ(message, "Лимит своих ролей: 5. Расширение будет в платной подписке.");
        }
        EXPECT_EQ(d->items().size(), 30);
        EXPECT_EQ(read_text(roles_path()), file_before);
        EXPECT_EQ(server_.own_roles().size(), 5u);
    }
}

// Each round creates its role in the storage under test and deletes it through the dialog, leaving
// both storages empty for the next round. Built-in roles are tried first, to see the delete button
// switch on when the own role is selected.
TEST_F(PromptDialogTest, DeleteIsForOwnRolesAndSelectsTheProgrammer) {
    for (const char* storage : {"desktop", "api"}) {
        set_roles_storage_pref(storage);
        const std::string id = std::string(storage) == "api"
                                   ? own_api_role("Удаляемая", "Текст")
                                   : create_local_role("Удаляемая", std::nullopt).id;
        auto w = make_window();
        w->_on_prompt_state("Текст", "");
        auto d = open(*w);
        for (const char* builtin : {PROGRAMMER, QA}) {
            ASSERT_TRUE(d->select(builtin));
            EXPECT_FALSE(d->del_btn->isEnabled()) << builtin;
        }
        ASSERT_TRUE(d->select(id));
        ASSERT_TRUE(d->del_btn->isEnabled());
        d->del_btn->click();

        EXPECT_EQ(d->status->text(), "Роль удалена");
        EXPECT_EQ(d->items().size(), 25) << storage;
        EXPECT_EQ(d->current_id(), PROGRAMMER);
        // The remembered role moves along with the selection, so it does not keep the id of a
        // deleted role.
        EXPECT_EQ(w->selected_role(), PROGRAMMER);
        EXPECT_FALSE(d->del_btn->isEnabled());
        EXPECT_EQ(w->system_prompt(), "Текст");  // the active prompt stays
        EXPECT_TRUE(load_local_roles().empty());
        EXPECT_TRUE(server_.own_roles().empty());
    }
}

// On a refusal the role stays listed and selected, as the service still has it: 25 built-in roles
// and this one make 26.
TEST_F(PromptDialogTest, RefusedDeleteShowsTheErrorInTheDialogOnly) {
    set_roles_storage_pref("api");
    const std::string id = own_api_role("Серверная", "Текст");
    server_.set_route("DELETE", routes::ROLE_PREFIX + id,
                      Response::json({{"detail", "Нельзя"}}, 403));
    auto w = make_window();
    w->listening_panel().show_status("");
    auto d = open(*w);
    ASSERT_TRUE(d->select(id));
    d->del_btn->click();
    EXPECT_TRUE(d->status->text().startsWith("HTTP 403: ")) << d->status->text().toStdString();
    EXPECT_EQ(w->status_lbl->text(), "");
    EXPECT_EQ(d->items().size(), 26);
    EXPECT_EQ(d->current_id(), id);
}

// Reset changes the dialog at once and asks the service to drop the custom prompt; the window's
// active prompt follows when the answer arrives. Unlike Save, it leaves the dialog open.
TEST_F(PromptDialogTest, ResetAsksTheServiceAndKeepsTheDialogOpen) {
    SettingsUpdate custom;
    // Saved on the service first, so the active prompt differs from the default and the reset has
    // something to undo.
    custom.system_prompt = "Свой промпт";
    ServiceClient(server_.url(), token()).save_hintwell_settings(custom);
    const json settings = ServiceClient(server_.url(), token()).fetch_hintwell_settings();
    const std::string service_default = settings["default_prompt"];
    ASSERT_EQ(settings["system_prompt"], "Свой промпт");
    // The setup's own save went to the same route, and wait_for_settings_save() would return it
    // instead of the reset.
    server_.clear_requests();

    auto w = make_window();
    // The hand-made sign-in loads no settings, so the window is told here what the service holds;
    // the reset takes the default text from it.
    w->_on_prompt_state(qs(settings["system_prompt"]), qs(service_default));
    auto d = open(*w);
    ASSERT_TRUE(d->select(QA));
    d->reset_btn->click();

    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(d->current_id(), PROGRAMMER);
    EXPECT_EQ(w->selected_role(), PROGRAMMER);
    EXPECT_EQ(d->edit->toPlainText(), qs(service_default));
    EXPECT_EQ(d->name_edit->text(), "Программист / схемотехник");
    EXPECT_EQ(d->status->text(), "Восстановлен дефолт программиста/схемотехника");

    const auto put = wait_for_settings_save();
    ASSERT_TRUE(put);
    const auto body = put->json();
    // The request carries the flag without any text, which leaves it to the service to put its own
    // default back.
    EXPECT_EQ(body["reset_prompt"], true);
    EXPECT_FALSE(body.contains("system_prompt"));
    ASSERT_TRUE(wait_for([&] { return w->status_lbl->text() == "Промпт по умолчанию"; }));
    EXPECT_EQ(w->system_prompt(), service_default);
    EXPECT_TRUE(d->isVisible());
}

// Changing the storage swaps which own roles are listed and copies nothing between the two places.
// The choice goes to the prefs file at once and to the service afterwards.
TEST_F(PromptDialogTest, SwitchingToApiListsTheServicesRolesAndLeavesTheFileAlone) {
    create_local_role("Локальная", std::string("Текст"));
    own_api_role("Серверная 1", "Текст");
    own_api_role("Серверная 2", "Текст");
    const std::string file_before = read_text(roles_path());

    auto w = make_window();
    auto d = open(*w);
    ASSERT_EQ(d->items().size(), 26);
    EXPECT_EQ(d->items().back(), "• Локальная");

    d->set_storage("api");
    // Written before anything else happens.
    EXPECT_EQ(json::parse(read_text(prefs_path()))["roles_storage"], "api");
    EXPECT_EQ(w->settings().storage(), "api");
    // The 25 built-in roles plus two from the service; the local one is gone from the list but not
    // from the file.
    ASSERT_EQ(d->items().size(), 27);
    EXPECT_EQ(d->items()[25], "• Серверная 1");
    EXPECT_EQ(d->items()[26], "• Серверная 2");
    EXPECT_EQ(read_text(roles_path()), file_before);

    ASSERT_TRUE(wait_for([&] { return !settings_saves().empty(); }));
    const auto body = settings_saves()[0].json();
    EXPECT_EQ(body["roles_storage"], "api");
    EXPECT_EQ(body["output_mode"], "replace_memory");
    // The save names the new storage and leaves the prompt out, so the active prompt is not
    // touched by the switch.
    EXPECT_FALSE(body.contains("system_prompt"));

    d->set_storage("desktop");
    EXPECT_EQ(json::parse(read_text(prefs_path()))["roles_storage"], "desktop");
    EXPECT_EQ(d->items().back(), "• Локальная");
    EXPECT_EQ(d->items().size(), 26);
    EXPECT_EQ(read_text(roles_path()), file_before);
}

// The storage choice is set on the service alone, not in the local preferences, so finding "api"
// there later shows that the restore brought it over.
TEST_F(PromptDialogTest, AfterARestoredSessionTheDialogFollowsTheServicesSettings) {
    SettingsUpdate update;
    update.roles_storage = "api";
    ServiceClient(server_.url(), token()).save_hintwell_settings(update);
    own_api_role("С сервера", "Текст");
    const std::string service_default =
        ServiceClient(server_.url(), token()).fetch_hintwell_settings()["default_prompt"];

    // Started with a saved token: the restore loads the settings on its own.
    auto w = std::make_unique<DialogWindow>(server_.url(), token(), std::nullopt);
    // This log line marks the settings as loaded; a dialog opened earlier could still follow the
    // local preference.
    ASSERT_TRUE(wait_for([&] { return w->log->toPlainText().contains("Промпт: "); }))
        << w->log->toPlainText().toStdString();
    EXPECT_EQ(get_roles_storage_pref(), "api");

    auto d = open(*w);
    EXPECT_EQ(d->storage_combo->currentData().toString(), "api");
    ASSERT_EQ(d->items().size(), 26);
    EXPECT_EQ(d->items().back(), "• С сервера");
    d->reset_btn->click();
    // No prompt state was set by hand here, so the text can match the service's default because
    // the restore loaded it.
    EXPECT_EQ(d->edit->toPlainText(), qs(service_default));
}

// The local preference is written without waiting for the service, so a failed save does not undo
// it. The failure goes to the log pane, marked with "storage: ".
TEST_F(PromptDialogTest, FailedStorageSaveIsLogged) {
    server_.set_route("PUT", routes::SETTINGS,
                      Response::json({{"detail", "Сервис недоступен"}}, 503));
    auto w = make_window();
    auto d = open(*w);
    d->set_storage("api");
    EXPECT_EQ(get_roles_storage_pref(), "api");  // the local choice stands
    ASSERT_TRUE(wait_for([&] { return w->log->toPlainText().contains("storage: HTTP 503: "); }))
        << w->log->toPlainText().toStdString();
}

}  // namespace
}  // namespace hintwell::test
