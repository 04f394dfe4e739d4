#pragma once
#include <QObject>
#include <functional>
#include <memory>
#include <vector>

namespace apptest {

inline std::vector<std::function<std::unique_ptr<QObject>()>>& registry() {
    static std::vector<std::function<std::unique_ptr<QObject>()>> all;
    return all;
}

template <class T>
struct Register {
    Register() { registry().push_back([] { return std::make_unique<T>(); }); }
};

}  // namespace apptest

#define APP_TEST(Class) static apptest::Register<Class> registered_##Class;
