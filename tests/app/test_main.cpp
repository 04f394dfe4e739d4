// Runs every test class of one app suite under one application object, in Spanish, with
// private folders.
#include <QApplication>
#include <QTest>
#include <clocale>
#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#endif

#include "support.h"
#include "test_registry.h"

// Mesa's software driver keeps a few allocations past its unloading at exit, which the leak
// checker can then neither attribute nor suppress: kept loaded, they stay reachable.
static void keepGlDriverLoaded() {
#if defined(__SANITIZE_ADDRESS__)
    if (qgetenv("QUENLARIS_RENDER") == "gl") {
        dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_LAZY | RTLD_NODELETE);
    }
#endif
}

int main(int argc, char** argv) {
    keepGlDriverLoaded();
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
