#include "Burlix/ui/SettingsRenderers.h"

#include <memory>

#include "Burlix/controller/CatchRatePort.h"
#include "Burlix/settings/SettingContext.h"
#include "Burlix/ui/RoviroCatchRateControl.h"

namespace burlix::SettingsRenderers {

const std::map<std::string, Renderer, std::less<>>& custom() {
    static const std::map<std::string, Renderer, std::less<>> table{
        {"catchRate",
         [](const SettingContext& context) -> QWidget* {
             return new RoviroCatchRateControl(std::make_shared<ControllerCatchRatePort>(context.controller), context.sound);
         }},
    };
    return table;
}

QWidget* make(std::string_view name, const SettingContext& context) {
    const auto found = custom().find(name);
    return found != custom().end() ? found->second(context) : nullptr;
}

}  // namespace burlix::SettingsRenderers
