// Global shortcuts through the desktop portal (org.freedesktop.portal.
// GlobalShortcuts): on Wayland the only way to see keys while another
// application has the focus. One session binds "mute" and "force-send"; the
// portal then reports each press (Activated) and release (Deactivated).
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantMap>

namespace hintwell {

inline constexpr const char* PORTAL_MUTE_ID = "mute";
inline constexpr const char* PORTAL_FORCE_SEND_ID = "force-send";

class PortalShortcuts : public QObject {
    Q_OBJECT
  public:
    explicit PortalShortcuts(QObject* parent = nullptr);
    ~PortalShortcuts() override;

    // Opens the session and asks for the binding; the outcome arrives as
    // bound() or unavailable().
    void start();

  signals:
    void bound();
    // The portal, its interface, the session or the binding failed or was
    // refused; `why` is for the process log.
    void unavailable(QString why);
    void activated(QString id);
    void deactivated(QString id);

  private slots:
    void _on_response(const QDBusMessage& message);
    void _on_activated(const QDBusMessage& message);
    void _on_deactivated(const QDBusMessage& message);

  private:
    enum class Stage { idle, creating, binding, bound, failed };

    // Calls a GlobalShortcuts method that answers with a request handle.
    void _call(const QString& method, const QList<QVariant>& args, const QString& token);
    void _bind();
    void _fail(const QString& why);
    QString _request_path(const QString& token) const;
    bool _ours(const QDBusMessage& message) const;

    QString _connection_name;
    QDBusConnection _bus;
    Stage _stage = Stage::idle;
    QString _request;  // the handle whose Response is awaited
    QString _session;  // the session handle once created
};

}  // namespace hintwell
