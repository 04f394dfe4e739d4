#pragma once
// Input pressed through XTest, the way a keyboard and a mouse would.
#include <QPoint>
#include <QTest>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

namespace apptest {

// Keys and the pointer pressed on an X server: this process's, or the one `display` names.
class XTestInput {
public:
    explicit XTestInput(const char* display = nullptr) : c_(xcb_connect(display, nullptr)) {}
    ~XTestInput() { xcb_disconnect(c_); }
    XTestInput(const XTestInput&) = delete;
    XTestInput& operator=(const XTestInput&) = delete;
    bool ok() const { return xcb_connection_has_error(c_) == 0; }
    void key(uint8_t code, bool press) {
        xcb_test_fake_input(c_, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
    }
    void tap(uint8_t code) {
        key(code, true);
        key(code, false);
    }
    // The key tapped while the others are held, as a person types a shifted or AltGr symbol.
    void chord(const std::vector<uint8_t>& held, uint8_t code) {
        for (uint8_t h : held) fake(XCB_KEY_PRESS, h);
        fake(XCB_KEY_PRESS, code);
        fake(XCB_KEY_RELEASE, code);
        for (auto it = held.rbegin(); it != held.rend(); ++it) fake(XCB_KEY_RELEASE, *it);
        sync();
    }
    void moveTo(QPoint global) {
        xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, XCB_NONE, static_cast<int16_t>(global.x()),
                            static_cast<int16_t>(global.y()), 0);
        sync();
    }
    void button(uint8_t number, bool press) {
        xcb_test_fake_input(c_, press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, number, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
    }
    void click(uint8_t number) {
        button(number, true);
        button(number, false);
    }

private:
    void fake(uint8_t type, uint8_t code) {
        xcb_test_fake_input(c_, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    void sync() {
        free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // the server has it
        QTest::qWait(40);  // and Qt has handled it (when the app is this process)
    }
    xcb_connection_t* c_;
};

}  // namespace apptest
