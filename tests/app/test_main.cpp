// Runs every test class of one app suite under one application object, in Spanish, with
// private folders.
#include <QApplication>
#include <QTest>
#include <clocale>

#include "support.h"
#include "test_registry.h"

int main(int argc, char** argv) {
    apptest::privateHome();
    qputenv("LANG", "es_ES.UTF-8");
    std::setlocale(LC_ALL, "");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    int failed = 0;
    for (auto& make : apptest::registry()) {
        std::unique_ptr<QObject> test = make();
        failed += QTest::qExec(test.get(), argc, argv);
    }
    return failed == 0 ? 0 : 1;
}
