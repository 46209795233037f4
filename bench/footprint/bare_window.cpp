// The footprint benchmark's baseline: a bare Qt Widgets program with a window
// like Hintwell's (frameless, translucent, always on top, a dark rounded panel
// with labels, a line edit, buttons, a combo box and two text views) and
// nothing else: no service, no sound, no tray, no state files. What Hintwell
// costs beyond this is what it adds to Qt.
#include <QApplication>
#include <QComboBox>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

// The same panel style as Hintwell's window.
constexpr const char* STYLE_SHEET =
    "#root { background: rgba(18, 22, 28, 0.88); border: 1px solid rgba(255, 255, 255, 0.18); "
    "border-radius: 12px; }\n"
    "QLabel { color: #e8eaed; }\n"
    "QLineEdit, QTextEdit, QComboBox { background: rgba(0, 0, 0, 0.35); color: #f1f3f4; "
    "border: 1px solid rgba(255, 255, 255, 0.12); border-radius: 6px; padding: 6px; }\n"
    "QPushButton { background: #3d7eff; color: white; border: none; border-radius: 6px; "
    "padding: 8px 12px; font-weight: 600; }\n"
    "QPushButton#secondary { background: rgba(255,255,255,0.12); }\n";

QFont ui_font(int point_size, bool bold = false) {
    QFont font;
    font.setFamilies(
        {QStringLiteral("Segoe UI"), QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans")});
    font.setPointSize(point_size);
    font.setBold(bold);
    return font;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Bare Qt window"));
    window.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
    window.setAttribute(Qt::WA_TranslucentBackground);
    window.resize(500, 560);
    window.move(40, 80);

    auto* root = new QWidget(&window);
    root->setObjectName(QStringLiteral("root"));
    root->setAttribute(Qt::WA_StyledBackground);
    root->setStyleSheet(QString::fromUtf8(STYLE_SHEET));
    window.setCentralWidget(root);

    auto* rows = new QVBoxLayout(root);
    rows->setContentsMargins(14, 14, 14, 14);
    rows->setSpacing(8);

    auto* title = new QLabel(QStringLiteral("Hintwell"), root);
    title->setFont(ui_font(14, true));
    rows->addWidget(title);
    rows->addWidget(new QLabel(QStringLiteral("Готово"), root));
    rows->addWidget(new QLabel(QStringLiteral("Уровень: ░░░░░░░░░░"), root));

    auto* edit = new QLineEdit(root);
    edit->setPlaceholderText(QStringLiteral("Код из бота (6 цифр)"));
    rows->addWidget(edit);

    auto* combo = new QComboBox(root);
    combo->addItems(
        {QStringLiteral("GPT-5.4"), QStringLiteral("GPT-4.1"), QStringLiteral("GPT-4o")});
    rows->addWidget(combo);

    auto* transcript = new QTextEdit(root);
    transcript->setReadOnly(true);
    transcript->setFixedHeight(72);
    transcript->setPlaceholderText(QStringLiteral("Распознанный текст собеседника…"));
    rows->addWidget(transcript);

    auto* buttons = new QHBoxLayout();
    for (const char* text : {"Слушать", "Промпт", "В фон", "Выход"}) {
        auto* button = new QPushButton(QString::fromUtf8(text), root);
        button->setObjectName(QStringLiteral("secondary"));
        buttons->addWidget(button);
    }
    rows->addLayout(buttons);

    auto* hints = new QTextEdit(root);
    hints->setReadOnly(true);
    hints->setFont(ui_font(11));
    rows->addWidget(hints, 1);

    window.show();
    return QApplication::exec();
}
