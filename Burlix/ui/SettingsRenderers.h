#pragma once
// SettingsRenderers: the views that draw settings rows with a custom renderer, and the panels the
// registry places after rows, by name. One fixed table, looked up by the exact name; a name that
// is not in it draws nothing: "catchRate", "compound", "callsToTrigger", "partnerLookback" and
// "speechPowerMeter".
//
// Main thread only.
#include <functional>
#include <map>
#include <string>
#include <string_view>

class QWidget;

namespace burlix {

struct SettingContext;

namespace SettingsRenderers {

using Renderer = std::function<QWidget*(const SettingContext& context)>;

// Built on first use, never changed.
const std::map<std::string, Renderer, std::less<>>& custom();
// The view of the renderer `name` for `context` (the caller takes it); null when none has that name.
QWidget* make(std::string_view name, const SettingContext& context);

}  // namespace SettingsRenderers
}  // namespace burlix
