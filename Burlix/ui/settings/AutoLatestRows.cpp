#include "Burlix/ui/settings/AutoLatestRows.h"

#include <cmath>

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>

#include <fmt/printf.h>

#include "Burlix/models/LatestModelFollowing.h"
#include "Burlix/settings/SettingsRowModels.h"
#include "Burlix/ui/PrefRow.h"
#include "Burlix/ui/settings/SettingsPageBase.h"

namespace burlix {

AutoLatestRows::AutoLatestRows(QGridLayout& grid, LatestModelFollowing* follower, QObject* parent)
    : QObject(parent), follower_(follower) {
    content_ = new RowContent;
    SettingsPageBase::addRow(grid, "Live model", content_);
    if (follower_ == nullptr) {
        content_->append(new SettingsSlot("latestModelSlot", "Following the newest model is not built yet"));
        return;
    }
    follow_ = new QCheckBox("Always use the latest model");
    follow_->setObjectName("followLatestModel");
    follow_->setAccessibleName(follow_->text());
    follow_->setToolTip(
        "Downloads and switches to the catalog's newest model whenever one appears, skipping held models. Picking "
        "another model turns this off.");
    connect(follow_, &QCheckBox::toggled, this, [this](bool on) { follower_->setEnabled(on); });
    content_->append(follow_);
    latest_ = new PrefNote("");
    latest_->setObjectName("latestModelNote");
    content_->append(latest_);

    auto* segments = new QWidget;
    segments->setObjectName("checkCatalogPicker");
    segments->setAccessibleName("Check catalog");
    auto* row = new QHBoxLayout(segments);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    refresh_ = new QButtonGroup(segments);
    for (std::size_t index = 0; index < LatestModelFollowing::refreshChoices.size(); ++index) {
        auto* segment = new QPushButton(QString::fromStdString(refreshTitle(LatestModelFollowing::refreshChoices[index])));
        segment->setCheckable(true);
        row->addWidget(segment);
        refresh_->addButton(segment, int(index));
    }
    connect(refresh_, &QButtonGroup::idClicked, this,
            [this](int index) { follower_->setRefreshHours(LatestModelFollowing::refreshChoices[std::size_t(index)]); });
    auto* catalog = new RowContent;
    catalog->append(segments);
    SettingsPageBase::addRow(grid, "Check catalog", catalog);
    followerChange_ = follower_->changed().subscribe([this] { refresh(); });
    refresh();
}

AutoLatestRows::~AutoLatestRows() {
    if (followerChange_) follower_->changed().unsubscribe(*followerChange_);
}

std::string AutoLatestRows::latestText(const LatestModelFollowing& follower, Clock::Date now) {
    const auto latest = follower.latestFollowable();
    std::string text = "Latest: " + (latest ? latest->title : std::string("—"));
    const auto checked = follower.lastRefresh();
    // A check that failed is no check: said as such, with why, not as a fresh "checked".
    if (const auto problem = follower.catalogProblem()) {
        text += " · the last check failed" + (checked ? " " + relativeTime(*checked, now) : std::string()) + ": " + *problem;
    } else if (checked) {
        text += " · checked " + relativeTime(*checked, now);
    }
    return text;
}

std::string AutoLatestRows::refreshTitle(double hours) {
    if (hours == 1) return "Hourly";
    if (hours == 24) return "Daily";
    return fmt::sprintf("Every %lld h", static_cast<long long>(hours));
}

void AutoLatestRows::refresh() {
    if (follower_ == nullptr) return;
    {
        const QSignalBlocker quiet(follow_);
        follow_->setChecked(follower_->isEnabled());
    }
    latest_->setText(QString::fromStdString(latestText(*follower_, Clock::system().now())));
    const auto latest = follower_->latestFollowable();
    latest_->setToolTip(QString::fromStdString(latest ? latest->about.value_or("") : ""));
    // Gone at once, not at the next turn of the loop: a later refresh before then must not
    // show both sets.
    for (PrefNote* note : held_) delete note;
    held_.clear();
    for (const auto& model : follower_->heldNewerThanLatest()) {
        auto* note = new PrefNote("Held: " + model.title);
        note->setToolTip(QString::fromStdString(model.about.value_or("")));
        content_->append(note);
        held_.push_back(note);
    }
    // A stored interval that is none of the choices selects no segment.
    const QSignalBlocker quiet(refresh_);
    refresh_->setExclusive(false);
    for (QAbstractButton* segment : refresh_->buttons()) {
        segment->setChecked(LatestModelFollowing::refreshChoices[std::size_t(refresh_->id(segment))] ==
                            follower_->refreshHours());
    }
    refresh_->setExclusive(true);
}

}  // namespace burlix
