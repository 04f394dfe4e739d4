// The baseline of the app's start-up figure: a bare Qt program mapping one empty window.
#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Quenlaris"));
    window.resize(860, 560);
    window.show();
    return QApplication::exec();
}
