#include "ui/hotkey_watch.h"

#include <QApplication>
#include <QKeyEvent>
#include <QTimer>
#include <QWidget>

#include "common/env.h"
#include "common/log.h"
#if !defined(_WIN32)
#include "ui/portal_shortcuts.h"
#endif

namespace hintwell {
namespace {

constexpr Logger logger{"overlay"};

std::size_t key_index(KeyName key) {
    return static_cast<std::size_t>(key);
}

// The focus path: follows the hotkeys' keys in the window's own key events.
// Installed on the application, since a shortcut takes the press before the
// window sees it (its ShortcutOverride still passes here).
class FocusKeys : public QObject {
  public:
    FocusKeys(QWidget* window, std::array<bool, 3>& keys)
        : QObject(window), window_(window), keys_(keys) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type == QEvent::ApplicationDeactivate ||
            (type == QEvent::WindowDeactivate && watched == window_)) {
            keys_.fill(false);  // a release elsewhere never reaches us
        } else if (type == QEvent::KeyPress || type == QEvent::ShortcutOverride ||
                   type == QEvent::KeyRelease) {
            auto* widget = qobject_cast<QWidget*>(watched);
            const auto* key_event = static_cast<QKeyEvent*>(event);
            if (widget && widget->window() == window_ && !key_event->isAutoRepeat()) {
                const bool down = type != QEvent::KeyRelease;
                switch (key_event->key()) {
                    case Qt::Key_Control:
                        keys_[key_index(KeyName::control)] = down;
                        break;
                    case Qt::Key_Space:
                        keys_[key_index(KeyName::space)] = down;
                        break;
                    case Qt::Key_Return:
                    case Qt::Key_Enter:
                        keys_[key_index(KeyName::enter)] = down;
                        break;
                    default:
                        break;
                }
            }
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    QWidget* window_;
    std::array<bool, 3>& keys_;
};

}  // namespace

HotkeyWatch::HotkeyWatch(QWidget& window, Hooks hooks)
    : QObject(&window), window_(window), hooks_(std::move(hooks)) {
    timer_ = new QTimer(this);
    timer_->setInterval(50);
    connect(timer_, &QTimer::timeout, this, &HotkeyWatch::poll);
}

bool HotkeyWatch::held(KeyName key) const {
    return hooks_.key_held(key);
}

HotkeyPath HotkeyWatch::key_state_path() const {
    return hooks_.key_state_available() ? HotkeyPath::x11 : HotkeyPath::focus;
}

void HotkeyWatch::setup_path() {
#if defined(_WIN32)
    path_ = HotkeyPath::x11;  // GetAsyncKeyState: global, as it always was
#else
    if (QGuiApplication::platformName().startsWith(QStringLiteral("wayland"))) {
        hooks_.log(
            QStringLiteral("Wayland без XWayland: окно не может само встать поверх других "
                           "окон и выбрать своё место"));
    }
    if (!wayland_session()) {
        settle(key_state_path());
        return;
    }
    portal_ = new PortalShortcuts(this);
    connect(portal_, &PortalShortcuts::bound, this, [this] { settle(HotkeyPath::portal); });
    connect(portal_, &PortalShortcuts::unavailable, this, [this](const QString& why) {
        logger.info("global shortcuts portal unavailable: " + why.toStdString());
        settle(key_state_path());
    });
    connect(portal_, &PortalShortcuts::activated, this, [this](const QString& id) {
        if (id == QLatin1String("mute")) {
            portal_mute_held_ = true;  // the next poll begins the mute, as held keys do
        } else if (id == QLatin1String("force-send")) {
            hooks_.force_send();
        }
    });
    connect(portal_, &PortalShortcuts::deactivated, this, [this](const QString& id) {
        if (id == QLatin1String("mute"))
            portal_mute_held_ = false;  // the grace starts at the next poll
    });
    portal_->start();
#endif
}

void HotkeyWatch::settle(HotkeyPath path) {
    if (path_ != HotkeyPath::pending)
        return;
    path_ = path;
    switch (path) {
        case HotkeyPath::portal:
            hooks_.log(QStringLiteral("Хоткеи: через портал рабочего стола (GlobalShortcuts)"));
            break;
        case HotkeyPath::x11:
            hooks_.log(QStringLiteral("Хоткеи: через X11 (состояние клавиш)"));
            break;
        case HotkeyPath::focus:
            // Its own key events: watched from now on.
            qApp->installEventFilter(new FocusKeys(&window_, focus_keys_));
            hooks_.log(QStringLiteral("Хоткеи: только пока окно Hintwell в фокусе"));
            break;
        case HotkeyPath::pending:
            break;
    }
}

void HotkeyWatch::start() {
    if (!timer_->isActive())
        timer_->start();
}

void HotkeyWatch::stop() {
    timer_->stop();
}

bool HotkeyWatch::watching() const {
    return timer_->isActive();
}

void HotkeyWatch::poll() {
    // Through the portal, presses and releases arrive as its signals; the
    // mute is still ended here, so its grace is the same.
    const bool portal = path_ == HotkeyPath::portal;
    // Ctrl is looked at once per poll: without it neither combination is
    // held, and on X11 every look is a round trip to the server.
    const bool ctrl = !portal && held(KeyName::control);
    // One press sends once, however long it is held.
    if (ctrl && held(KeyName::enter)) {
        if (!force_send_held_) {
            force_send_held_ = true;
            hooks_.force_send();
        }
    } else {
        force_send_held_ = false;
    }
    hooks_.poll_mute(portal ? portal_mute_held_ : ctrl && held(KeyName::space));
}

}  // namespace hintwell
