#pragma once
// SettingsRows: the generic settings rows of one section for one sound, each followed by the
// panels the registry places after it; SettingsSection: those rows under a title, with an
// optional footer below.
//
// Main thread only. The rows follow the controller: after any publication of the sound settings,
// the live model or the recogniser settings they refresh once per event-loop turn, and when the
// sound's capabilities then list other rows, the rows are built anew. The controller is held
// weakly; once it is gone the rows stay as they were.
#include <memory>
#include <string>
#include <vector>

#include <QWidget>

#include "Burlix/settings/SettingContext.h"
#include "Burlix/ui/BurlixSection.h"

class QVBoxLayout;

namespace burlix {

class PublishedAdapter;
class SettingRow;

class SettingsRows : public QWidget {
public:
    // `preferences` (may be null: no preference is bound) must outlive the rows.
    SettingsRows(const std::shared_ptr<BurlixController>& controller, RoviroSound sound,
                 SettingDescriptor::Section section, PreferenceAccess* preferences = nullptr, QWidget* parent = nullptr);
    ~SettingsRows() override;

    void refresh();

    // The rows drawn now, in order, and how many times they were built.
    const std::vector<SettingRow*>& rows() const { return rows_; }
    int builds() const { return builds_; }

private:
    void build(SoundCapabilities caps, std::vector<const SettingDescriptor*> listed);

    std::weak_ptr<BurlixController> controller_;
    RoviroSound sound_;
    SettingDescriptor::Section section_;
    PreferenceAccess* preferences_;
    PublishedAdapter* adapter_ = nullptr;
    QVBoxLayout* layout_ = nullptr;
    std::vector<SettingRow*> rows_;
    std::vector<QWidget*> built_;  // rows and panels, for rebuilding
    std::vector<const SettingDescriptor*> listed_;
    SoundCapabilities caps_;
    int builds_ = 0;
};

class SettingsSection : public BurlixSection {
public:
    // `footer` (may be null) goes below the rows; the section takes it.
    SettingsSection(const std::string& title, const std::shared_ptr<BurlixController>& controller, RoviroSound sound,
                    SettingDescriptor::Section section, QWidget* footer = nullptr, PreferenceAccess* preferences = nullptr,
                    QWidget* parent = nullptr);

    SettingsRows* rows() const { return rows_; }

private:
    SettingsRows* rows_ = nullptr;
};

}  // namespace burlix
