// The roles dialog's widgets for the tests, with a few readers and setters.
#pragma once

#include <string>

#include <QComboBox>
#include <QStringList>

#include "gui/window/window_probe.h"
#include "ui/prompt_dialog.h"

namespace hintwell::test {

// Opens the dialog's inner widgets to the tests by republishing them, and adds shortcuts over the
// role and storage combos. It takes the given window as its parent and works on that window's
// settings and host, so a role picked here shows in the window's state. Role ids are the combo
// items' data, and lookups go by id, not by the visible title.
class DialogProbe : public PromptDialog {
  public:
    // The window's dialog, on its prompts and roles.
    explicit DialogProbe(OverlayProbe& window)
        : PromptDialog(&window, window.settings(), window.dialog_host()) {}

    using PromptDialog::close_btn;
    using PromptDialog::del_btn;
    using PromptDialog::edit;
    using PromptDialog::info;
    using PromptDialog::name_edit;
    using PromptDialog::new_btn;
    using PromptDialog::reset_btn;
    using PromptDialog::role_combo;
    using PromptDialog::save_btn;
    using PromptDialog::status;
    using PromptDialog::storage_combo;

    QStringList items() const {
        QStringList out;
        for (int i = 0; i < role_combo->count(); ++i)
            out << role_combo->itemText(i);
        return out;
    }
    std::string current_id() const { return role_combo->currentData().toString().toStdString(); }
    // Returns false for an id that is not listed and leaves the current role selected.
    bool select(const std::string& id) {
        const int index = role_combo->findData(QString::fromStdString(id));
        if (index < 0)
            return false;
        role_combo->setCurrentIndex(index);
        return true;
    }
    // An unlisted value makes findData() return -1, which would clear the combo; pass "desktop" or
    // "api".
    void set_storage(const char* value) {
        storage_combo->setCurrentIndex(storage_combo->findData(QString::fromUtf8(value)));
    }
};

}  // namespace hintwell::test
