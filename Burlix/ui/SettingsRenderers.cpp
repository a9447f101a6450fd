#include "Burlix/ui/SettingsRenderers.h"

#include <memory>

#include "Burlix/controller/CatchRatePort.h"
#include "Burlix/settings/ControlPrefs.h"
#include "Burlix/settings/SettingContext.h"
#include "Burlix/ui/BurlixRow.h"
#include "Burlix/ui/RoviroCatchRateControl.h"
#include "Burlix/ui/SpeechPowerMeter.h"
#include "Burlix/ui/sounds/CompoundSoundEditor.h"
#include "Burlix/ui/sounds/SoundSequenceControls.h"
#include "Platform/UserDefaults.h"

namespace burlix::SettingsRenderers {

namespace {

// The store of the stored preferences the rows bind: the controller's, as the preference rows
// reach it.
UserDefaults& preferenceStore() {
    const auto& owners = ControlPrefs::owners();
    if (owners.defaults) {
        if (UserDefaults* store = owners.defaults()) return *store;
    }
    return UserDefaults::standard();
}

}  // namespace

const std::map<std::string, Renderer, std::less<>>& custom() {
    static const std::map<std::string, Renderer, std::less<>> table{
        {"catchRate",
         [](const SettingContext& context) -> QWidget* {
             return new RoviroCatchRateControl(std::make_shared<ControllerCatchRatePort>(context.controller), context.sound);
         }},
        {"callsToTrigger",
         [](const SettingContext& context) -> QWidget* {
             const auto controller = context.controller.lock();
             if (!controller) return nullptr;
             auto* row = new BurlixRow(context.presentation().label, "",
                                       new SoundSequenceControls(controller, context.sound, preferenceStore(), true));
             row->addStretch();
             return row;
         }},
        {"compound",
         [](const SettingContext& context) -> QWidget* {
             const auto controller = context.controller.lock();
             return controller ? new CompoundSoundEditor(controller, context.sound) : nullptr;
         }},
        {"partnerLookback",
         [](const SettingContext& context) -> QWidget* {
             const auto controller = context.controller.lock();
             return controller ? new PartnerLookbackControls(controller) : nullptr;
         }},
        {"speechPowerMeter",
         [](const SettingContext& context) -> QWidget* {
             const auto controller = context.controller.lock();
             return controller ? new SpeechPowerMeterRow(controller, context.sound) : nullptr;
         }},
    };
    return table;
}

QWidget* make(std::string_view name, const SettingContext& context) {
    const auto found = custom().find(name);
    return found != custom().end() ? found->second(context) : nullptr;
}

}  // namespace burlix::SettingsRenderers
