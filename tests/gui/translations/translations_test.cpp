// The save dialog and a text field's context menu speak Russian, like the
// rest of the interface, once start-up has loaded Qt's translations.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <map>
#include <memory>

#include "app/startup.h"
#include "support/test_support.h"
#include "ui/overlay.h"

namespace hintwell::test {
namespace {

// QApplication keeps references to argc and argv for as long as it lives, so all three are static.
// The application is made on the first call, is never deleted, and later calls return the same
// one.
QApplication& qt_app() {
    static int argc = 1;
    static char name[] = "qt_translations_gui_test";
    static char* argv[] = {name, nullptr};
    static auto* app = new QApplication(argc, argv);
    return *app;
}

// Drops the mnemonic markers Qt puts into button and menu texts, so "&Копировать" compares as
// "Копировать" wherever the translation places its marker.
QString plain(QString text) {
    return text.remove(QLatin1Char('&'));
}

// The window's own save dialog, opened as "Сохранить разговор…" opens it.
class SaveProbe : public OverlayWindow {
  public:
    SaveProbe() : OverlayWindow("http://127.0.0.1:9", "", std::nullopt) {}
    QString ask(const QString& suggested) { return _ask_save_path(suggested); }
};

// Both tests use the one load result kept in loaded_ and stop at once if it is false, because
// without the translations the Russian texts could not appear.
class QtTranslations : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The application has to exist before the translations are loaded, as Qt's translators are
        // installed on it.
        qt_app();
        loaded_ = load_qt_translations();
    }
    static inline bool loaded_ = false;
    TempHome home_;
};

TEST_F(QtTranslations, TheSaveDialogSpeaksRussian) {
    ASSERT_TRUE(loaded_) << "qtbase_ru.qm not found";
    SaveProbe window;
    std::map<QString, QString> tips;  // tool button -> its tooltip
    QStringList buttons;
    bool seen = false;
    // The dialog runs its own event loop: read it from inside, then close it.
    auto timer = std::make_unique<QTimer>();
    // ask() blocks in the dialog's loop, so this callback is the one place that can see the
    // dialog. Until a file dialog is the active modal widget it returns early and the next tick,
    // 20 ms later, tries again.
    QObject::connect(timer.get(), &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        seen = true;
        // These are the object names inside Qt's own dialog. A button not found adds no entry, and
        // tips[...] below then yields an empty string, which fails the comparison instead of
        // crashing.
        for (const char* name :
             {"backButton", "forwardButton", "toParentButton", "newFolderButton"})
            if (auto* b = dialog->findChild<QToolButton*>(name))
                tips[name] = b->toolTip();
        if (auto* box = dialog->findChild<QDialogButtonBox*>())
            for (auto* b : box->buttons())
                buttons << plain(b->text());
        // Rejecting ends the dialog's loop, so ask() returns, and with an empty path.
        dialog->reject();
    });
    timer->start(20);
    const QString chosen = window.ask(home_.path().string().c_str() + QStringLiteral("/x.md"));
    timer->stop();
    ASSERT_TRUE(seen) << "no file dialog opened";
    EXPECT_TRUE(chosen.isEmpty());
    EXPECT_EQ(tips["backButton"].toStdString(), "Назад");
    EXPECT_EQ(tips["forwardButton"].toStdString(), "Вперёд");
    EXPECT_EQ(tips["toParentButton"].toStdString(), "Родительский каталог");
    EXPECT_EQ(tips["newFolderButton"].toStdString(), "Создать папку");
    EXPECT_TRUE(buttons.contains(QStringLiteral("Сохранить"))) << buttons.join(", ").toStdString();
    EXPECT_TRUE(buttons.contains(QStringLiteral("Отмена"))) << buttons.join(", ").toStdString();
}

TEST_F(QtTranslations, ATextFieldsContextMenuSpeaksRussian) {
    ASSERT_TRUE(loaded_);
    QLineEdit edit(QStringLiteral("текст"));
    // The caller owns the menu that createStandardContextMenu returns, hence the unique_ptr.
    std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
    QStringList texts;
    // An action's text may carry its shortcut after a tab: "&Копировать\tCtrl+C" is cut to
    // "Копировать". Separators have no text to compare.
    for (auto* action : menu->actions())
        if (!action->isSeparator())
            texts << plain(action->text()).section(QLatin1Char('\t'), 0, 0);
    for (const char* expected : {"Копировать", "Вставить", "Выделить всё"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(expected))) << texts.join(", ").toStdString();
}

}  // namespace
}  // namespace hintwell::test
