#include "Burlix/ui/SettingsRows.h"

#include <QVBoxLayout>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/settings/SettingsRegistry.h"
#include "Burlix/ui/PublishedAdapter.h"
#include "Burlix/ui/SettingRow.h"
#include "Burlix/ui/SettingsRenderers.h"

namespace burlix {

SettingsRows::SettingsRows(const std::shared_ptr<BurlixController>& controller, RoviroSound sound,
                           SettingDescriptor::Section section, PreferenceAccess* preferences, QWidget* parent)
    : QWidget(parent), controller_(controller), sound_(std::move(sound)), section_(section), preferences_(preferences) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    adapter_ = new PublishedAdapter(this);
    if (controller) {
        adapter_->watch(controller, controller->roviroSoundSettings);
        adapter_->watch(controller, controller->roviroModel);
        adapter_->watch(controller, controller->nativeRoviroSettings);
    }
    adapter_->changed.subscribe([this] { refresh(); });
    refresh();
}

SettingsRows::~SettingsRows() = default;

void SettingsRows::refresh() {
    const auto controller = controller_.lock();
    if (!controller && builds_ > 0) return;
    const SoundCapabilities caps = SettingContext::capabilitiesOf(controller.get(), sound_);
    std::vector<const SettingDescriptor*> listed = SettingContext::rows(sound_, caps, section_);
    if (builds_ == 0 || caps != caps_ || listed != listed_) return build(caps, std::move(listed));
    for (SettingRow* row : rows_) row->refresh();
}

void SettingsRows::build(SoundCapabilities caps, std::vector<const SettingDescriptor*> listed) {
    for (QWidget* widget : built_) delete widget;
    built_.clear();
    rows_.clear();
    caps_ = caps;
    listed_ = std::move(listed);
    ++builds_;
    for (const SettingDescriptor* descriptor : listed_) {
        const SettingContext context{descriptor, controller_, sound_, caps_, preferences_};
        auto* row = new SettingRow(context);
        layout_->addWidget(row);
        rows_.push_back(row);
        built_.push_back(row);
        for (const auto& panel : SettingsRegistry::panels(descriptor->id(), sound_)) {
            if (QWidget* view = SettingsRenderers::make(panel.id, context)) {
                layout_->addWidget(view);
                built_.push_back(view);
            }
        }
    }
}

SettingsSection::SettingsSection(const std::string& title, const std::shared_ptr<BurlixController>& controller,
                                 RoviroSound sound, SettingDescriptor::Section section, QWidget* footer,
                                 PreferenceAccess* preferences, QWidget* parent)
    : BurlixSection(title, nullptr, parent) {
    rows_ = new SettingsRows(controller, std::move(sound), section, preferences);
    addContent(rows_);
    if (footer != nullptr) addContent(footer);
}

}  // namespace burlix
