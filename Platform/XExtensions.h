#pragma once
// The X extensions the input layers use (XInput 2, XTest, the screen saver's idle time) on a
// display opened with Xlib, asked over that display's own xcb connection, where a request whose
// connection breaks gets no reply and says so. Xlib's extension libraries make requests of their
// own on first use (whether the extension is there, which version, and the generic-event
// extension's too) and read their answers as given: a connection that breaks under them leaves
// them reading answers that never came, through null, or freeing what a list of every display
// still holds. None of their requests is made here, so a display that breaks under these only
// fails them. The caller serialises the display's use, as for Xlib's own requests.
//
// No X11 header here: Xlib's macros would break files compiled after an includer.
#include <optional>
#include <span>
#include <string>
#include <vector>

struct _XDisplay;  // Xlib's Display

namespace burlix {

// The XInput extension's major opcode (the `extension` of its events) when the server offers
// XInput 2.0 or later; none when it does not, or when the connection broke.
std::optional<int> xinput2Opcode(_XDisplay* display);

// Selects the XInput 2 events `eventTypes` (XI_RawKeyPress, ...) of every master device on the
// display's root window. False when the server refused them or the connection broke.
bool selectRootInput(_XDisplay* display, std::span<const int> eventTypes);

// One input device, as XInput 2 lists it.
struct XInputDevice {
    int id = 0;
    int use = 0;         // XIMasterPointer, XISlavePointer, ... (XI2.h)
    int attachment = 0;  // a slave's master, a master's paired device
    std::string name;
    // Whether each button of the device's button class is down now, indexed by button number
    // (1 is the left button); empty for a device without buttons.
    std::vector<bool> buttonsDown;
};

// The devices `deviceId` names (a device's id, or XIAllDevices); none when the request failed
// (no such device, or the connection broke).
std::optional<std::vector<XInputDevice>> queryInputDevices(_XDisplay* display, int deviceId);

// The master pointer that this client's pointer requests and XTest events go through: 0 while
// the server has picked none; none when the request failed.
std::optional<int> clientPointer(_XDisplay* display);

// What the display's raw key events carry, from `XGetEventData` once `decodeInputEvents` runs.
struct RawKeyEventData {
    int evtype = 0;    // XI_RawKeyPress or XI_RawKeyRelease
    int detail = 0;    // the key code
    int sourceid = 0;  // the slave device that sent it
};

// Has Xlib queue the events of the extension `opcode` on `display` (without it, Xlib drops them)
// and decode its raw key events, without a request: `XGetEventData` on a raw key event's cookie
// then gives a `RawKeyEventData`; on any other event of the extension it gives no data (null).
void decodeInputEvents(_XDisplay* display, int opcode);

// Whether the server offers XTest (2.2 or later), through which synthetic input is posted; false
// when the connection broke.
bool hasXTest(_XDisplay* display);
// Posts a press or release of mouse `button`, or of the key `keyCode`, as if by the user, where the
// pointer is. Sent at the next `flushRequests`. False when the connection broke.
bool fakeButton(_XDisplay* display, int button, bool pressed);
bool fakeKey(_XDisplay* display, int keyCode, bool pressed);
// Sends what Xlib and the requests above hold back.
void flushRequests(_XDisplay* display);

// Whether the server offers the screen saver extension, which tells the time since the last input;
// false when the connection broke.
bool hasScreenSaver(_XDisplay* display);
// The time since the last input of any kind, in seconds; none when the request failed.
std::optional<double> idleSeconds(_XDisplay* display);

// Whether the display's connection broke. A break met by the requests above is not Xlib's own:
// Xlib is made to meet it here, so that the display's exit handler (`watchForLoss`) runs.
bool connectionBroke(_XDisplay* display);

}  // namespace burlix
