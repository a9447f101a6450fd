#include "Platform/XExtensions.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XI2.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

// Last: its macros (min, max, Data) would break the headers above.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace burlix {

namespace {

// An xcb reply, freed with free() as xcb asks.
template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply>
ReplyPtr<Reply> owned(Reply* reply) {
    return ReplyPtr<Reply>(reply, &std::free);
}

xcb_connection_t* connectionOf(Display* display) { return XGetXCBConnection(display); }

// Xlib's decoder of the extension's generic events: Xlib queues an event only when one was set,
// and keeps `data` (allocated here, freed by Xlib) for `XGetEventData`. The first 32 bytes of an
// event are as on the wire.
Bool decodeInputEvent(Display* display, XGenericEventCookie* cookie, xEvent* wire) {
    const auto* generic = reinterpret_cast<const xGenericEvent*>(wire);
    cookie->type = generic->type & 0x7F;
    cookie->serial = _XSetLastRequestRead(display, reinterpret_cast<xGenericReply*>(wire));
    cookie->send_event = (generic->type & 0x80) != 0;
    cookie->display = display;
    cookie->extension = generic->extension;
    cookie->evtype = generic->evtype;
    cookie->data = nullptr;
    if (generic->evtype == XI_RawKeyPress || generic->evtype == XI_RawKeyRelease) {
        const auto* raw = reinterpret_cast<const xcb_input_raw_key_press_event_t*>(wire);
        auto* data = static_cast<RawKeyEventData*>(std::malloc(sizeof(RawKeyEventData)));
        if (data != nullptr) {
            *data = RawKeyEventData{generic->evtype, static_cast<int>(raw->detail), static_cast<int>(raw->sourceid)};
        }
        cookie->data = data;
    }
    return True;
}

}  // namespace

std::optional<int> xinput2Opcode(Display* display) {
    xcb_connection_t* connection = connectionOf(display);
    // xcb's own look-up, whose reply is checked (Xlib's XQueryExtension reports whatever its reply
    // buffer held when none came).
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_input_id);
    if (extension == nullptr || extension->present == 0) return std::nullopt;
    const auto version = owned(
        xcb_input_xi_query_version_reply(connection, xcb_input_xi_query_version(connection, 2, 0), nullptr));
    if (version == nullptr || version->major_version < 2) return std::nullopt;
    return extension->major_opcode;
}

bool selectRootInput(Display* display, std::span<const int> eventTypes) {
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, 0};
    for (const int type : eventTypes) {
        if (type >= 0 && type < 32) mask.bits |= std::uint32_t{1} << type;
    }
    xcb_connection_t* connection = connectionOf(display);
    const auto error = owned(xcb_request_check(
        connection,
        xcb_input_xi_select_events_checked(connection, DefaultRootWindow(display), 1, &mask.head)));
    return error == nullptr && xcb_connection_has_error(connection) == 0;
}

std::optional<std::vector<XInputDevice>> queryInputDevices(Display* display, int deviceId) {
    xcb_connection_t* connection = connectionOf(display);
    const auto reply = owned(xcb_input_xi_query_device_reply(
        connection, xcb_input_xi_query_device(connection, static_cast<xcb_input_device_id_t>(deviceId)), nullptr));
    if (reply == nullptr) return std::nullopt;
    std::vector<XInputDevice> devices;
    for (auto info = xcb_input_xi_query_device_infos_iterator(reply.get()); info.rem > 0;
         xcb_input_xi_device_info_next(&info)) {
        XInputDevice& device = devices.emplace_back();
        device.id = info.data->deviceid;
        device.use = info.data->type;
        device.attachment = info.data->attachment;
        device.name.assign(xcb_input_xi_device_info_name(info.data),
                           static_cast<std::size_t>(xcb_input_xi_device_info_name_length(info.data)));
        for (auto kind = xcb_input_xi_device_info_classes_iterator(info.data); kind.rem > 0;
             xcb_input_device_class_next(&kind)) {
            if (kind.data->type != XCB_INPUT_DEVICE_CLASS_TYPE_BUTTON) continue;
            const auto* buttons = reinterpret_cast<const xcb_input_button_class_t*>(kind.data);
            const auto* state = reinterpret_cast<const std::uint8_t*>(xcb_input_button_class_state(buttons));
            const int stateBits = xcb_input_button_class_state_length(buttons) * 32;
            device.buttonsDown.assign(static_cast<std::size_t>(buttons->num_buttons) + 1, false);
            for (int button = 1; button <= buttons->num_buttons && button < stateBits; ++button) {
                device.buttonsDown[static_cast<std::size_t>(button)] = (state[button >> 3] & (1 << (button & 7))) != 0;
            }
        }
    }
    return devices;
}

std::optional<int> clientPointer(Display* display) {
    xcb_connection_t* connection = connectionOf(display);
    const auto reply = owned(xcb_input_xi_get_client_pointer_reply(
        connection, xcb_input_xi_get_client_pointer(connection, XCB_NONE), nullptr));
    if (reply == nullptr) return std::nullopt;
    return reply->set != 0 ? reply->deviceid : 0;
}

void decodeInputEvents(Display* display, int opcode) {
    XESetWireToEventCookie(display, opcode, decodeInputEvent);
}

bool hasXTest(Display* display) {
    xcb_connection_t* connection = connectionOf(display);
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_test_id);
    if (extension == nullptr || extension->present == 0) return false;
    const auto version = owned(xcb_test_get_version_reply(connection, xcb_test_get_version(connection, 2, 2), nullptr));
    return version != nullptr && (version->major_version > 2 || (version->major_version == 2 && version->minor_version >= 2));
}

namespace {
bool fakeInput(Display* display, std::uint8_t type, int detail) {
    xcb_connection_t* connection = connectionOf(display);
    (void)xcb_test_fake_input(connection, type, static_cast<std::uint8_t>(detail), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    return xcb_connection_has_error(connection) == 0;
}
}  // namespace

bool fakeButton(Display* display, int button, bool pressed) {
    return fakeInput(display, pressed ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button);
}

bool fakeKey(Display* display, int keyCode, bool pressed) {
    return fakeInput(display, pressed ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keyCode);
}

void flushRequests(Display* display) {
    // Xlib hands what it holds to xcb before xcb sends a request of its own, so the order stays.
    XFlush(display);
    (void)xcb_flush(connectionOf(display));
}

bool hasScreenSaver(Display* display) {
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connectionOf(display), &xcb_screensaver_id);
    return extension != nullptr && extension->present != 0;
}

std::optional<double> idleSeconds(Display* display) {
    xcb_connection_t* connection = connectionOf(display);
    const auto info = owned(xcb_screensaver_query_info_reply(
        connection, xcb_screensaver_query_info(connection, DefaultRootWindow(display)), nullptr));
    if (info == nullptr) return std::nullopt;
    return static_cast<double>(info->ms_since_user_input) / 1000.0;
}

bool connectionBroke(Display* display) {
    if (xcb_connection_has_error(connectionOf(display)) == 0) return false;
    // Xlib meets the break at its next request that waits for a reply.
    XSync(display, False);
    return true;
}

}  // namespace burlix
