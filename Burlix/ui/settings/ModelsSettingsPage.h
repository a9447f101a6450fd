#pragma once
// ModelsSettingsPage: the settings window's Models page: following the newest catalogue model,
// re-applying the trained model card's settings (only while the trained model is live), and
// the shadow-model section, and the model browser.
// DetectionSettingsPage: the Detection page: partner lookback for horse doubles, and sound
// blockers.
//
// Main thread only. Both write the controller's properties, whose own effects store and apply
// the values. The controller is held weakly.
#include <memory>

#include "Burlix/ui/settings/SettingsPageBase.h"

class QCheckBox;
class QPushButton;

namespace burlix {

class AutoLatestRows;
class BurlixController;
class ModelBrowser;
class ShadowModelSettingsSection;
struct SettingsEnvironment;

class ModelsSettingsPage : public SettingsPageBase {
public:
    ModelsSettingsPage(std::weak_ptr<BurlixController> controller, const SettingsEnvironment& environment,
                       QWidget* parent = nullptr);
    void refresh() override;
    QPushButton* reapplyButton() const { return reapply_; }
    AutoLatestRows* latestRows() const { return latest_; }
    // None when the environment gives no model library.
    ModelBrowser* browser() const { return browser_; }
    // The title "Models" over the browser (or over its placeholder line): where "Browse Models…"
    // scrolls to.
    QLabel* browserHeading() const { return browserHeading_; }
    ShadowModelSettingsSection* shadowSection() const { return shadow_; }

private:
    std::weak_ptr<BurlixController> controller_;
    AutoLatestRows* latest_ = nullptr;
    QPushButton* reapply_ = nullptr;
    ModelBrowser* browser_ = nullptr;
    QLabel* browserHeading_ = nullptr;
    ShadowModelSettingsSection* shadow_ = nullptr;
};

class DetectionSettingsPage : public SettingsPageBase {
public:
    explicit DetectionSettingsPage(std::weak_ptr<BurlixController> controller, QWidget* parent = nullptr);
    void refresh() override;
    QCheckBox* partnerLookbackBox() const { return partnerLookback_; }
    QCheckBox* soundBlockersBox() const { return soundBlockers_; }

private:
    std::weak_ptr<BurlixController> controller_;
    QCheckBox* partnerLookback_ = nullptr;
    QCheckBox* soundBlockers_ = nullptr;
};

}  // namespace burlix
