#pragma once
// TriggerLogRowModel: the Uploads page's "Trigger log" row without Qt: what it shows (the upload
// switch, the interval, the Register or Rename button and its help, the node label, the registered
// name and the last status) and what its controls do. The switch and the interval live in the
// preferences ("triggerLogEnabled", "triggerLogMinutes"), the registered name under
// "triggerLogName"; the status and the device name being edited live as long as the model.
//
// Main thread only. Work that waits on the service runs off the main thread (`runInBackground`)
// or on the trigger log's queue; its result comes back through the main actor and is dropped when
// the model is gone by then. No control is ever disabled: every action works with uploads off.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace burlix {

class UserDefaults;

class TriggerLogRowModel {
public:
    // What the row calls. `standard` gives the program's: the shared trigger log, the device
    // registration and the resend pass over the clip library.
    struct Actions {
        // One upload; `done` gets the trigger log's status once it ends (any thread).
        std::function<void(std::function<void(std::string status)> done)> upload;
        // Restarts the periodic upload (one now, then one every interval).
        std::function<void()> restart;
        // The resend pass; `done` gets its message (any thread).
        std::function<void(std::function<void(std::string message)> done)> resendVerdicts;
        // Registration with the service; each blocks until the service answers and returns the
        // text to show.
        std::function<std::string(std::string_view name)> registerDevice;
        std::function<std::string(std::string_view name)> rename;
        // Stores the name the service has for this device; blocks.
        std::function<void()> refreshName;
        // This machine's node identifier.
        std::function<std::string()> node;

        static Actions standard();
    };

    // Texts the row shows.
    static constexpr std::string_view toggleTitle = "Upload events";
    static constexpr std::string_view toggleHelp = "Detection metadata and known verdict tags; no audio, names or paths.";
    static constexpr std::string_view resendHelp =
        "Sends every clip's current verdict tags again, for verdicts made before they reached the log.";
    static constexpr std::string_view resending = "Resending verdicts\u2026";

    // `defaults` must outlive the model; `changed` runs on the main thread whenever something the
    // row shows changed through an action's result.
    TriggerLogRowModel(UserDefaults& defaults, Actions actions,
                       std::function<void(std::function<void()>)> runInBackground, std::function<void()> changed);
    ~TriggerLogRowModel();
    TriggerLogRowModel(const TriggerLogRowModel&) = delete;
    TriggerLogRowModel& operator=(const TriggerLogRowModel&) = delete;

    // The computer's name: PRETTY_HOSTNAME of `machineInfo` (unquoted), else the host name;
    // empty when neither is known.
    static std::string computerName(const std::filesystem::path& machineInfo = "/etc/machine-info");

    bool enabled() const;
    // Stores the switch and starts an upload (switching off makes it return at once).
    void setEnabled(bool on);
    // The picker's entries, and the entry of the stored interval: none for a value the picker
    // does not offer (the trigger log still uses it).
    static std::size_t intervalCount();
    static std::string intervalTitle(std::size_t index);
    std::optional<std::size_t> intervalIndex() const;
    // Stores the interval and restarts the periodic upload.
    void chooseInterval(std::size_t index);

    std::string registeredName() const;
    // "Register" while no name is registered, else "Rename", with its help.
    std::string registerTitle() const;
    std::string registerHelp() const;
    // "Node " and the identifier's first 8 characters; the whole identifier is its help.
    std::string nodeLabel() const;
    std::string nodeHelp() const;
    // "Registered as NAME", or none while no name is registered.
    std::optional<std::string> registeredLine() const;
    // The last status; empty shows no line.
    const std::string& status() const { return state_->status; }
    // The device name being edited.
    const std::string& name() const { return state_->name; }
    void setName(std::string name) { state_->name = std::move(name); }

    void sendNow();
    void resendVerdicts();
    // Registers or renames, whichever the registered name calls for when pressed, then restarts
    // the periodic upload.
    void registerOrRename();
    // The row came on screen: asks the service for this device's name and, once known, edits it.
    void appeared();
    // The row left the screen: the status and the name being edited start again (empty, the
    // computer's name) and results of work started before are lost, as for a row made anew.
    void disappeared();

private:
    struct State {
        std::string status;
        std::string name;
        std::function<void()> changed;
    };
    static std::shared_ptr<State> freshState(std::function<void()> changed);
    // Runs `apply` on the main actor while the model lives, then tells the row.
    static void onMain(std::weak_ptr<State> state, std::function<void(State&)> apply);

    UserDefaults& defaults_;
    Actions actions_;
    std::function<void(std::function<void()>)> runInBackground_;
    std::shared_ptr<State> state_;
};

}  // namespace burlix
