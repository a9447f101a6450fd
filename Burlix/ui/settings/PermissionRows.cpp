#include "Burlix/ui/settings/PermissionRows.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "Burlix/ui/Theme.h"
#include "Burlix/ui/settings/SettingsEnvironment.h"

namespace burlix {

PermissionRows::PermissionRows(const SettingsEnvironment& environment, QWidget* parent)
    : SettingsPageBase(parent), environment_(environment) {
    setObjectName("permissionsPage");
    for (BurlixPermission permission : allCases<BurlixPermission>()) {
        const std::string name(rawValue(permission));
        auto* line = new QWidget;
        line->setToolTip(QString::fromStdString(std::string(Permissions::help(permission))));
        auto* items = new QHBoxLayout(line);
        items->setContentsMargins(0, 0, 0, 0);
        items->setSpacing(8);
        Row row;
        row.status = new QLabel;
        row.status->setObjectName(QString::fromStdString(name + "Status"));
        row.request = new QPushButton("Check Again");
        row.request->setObjectName(QString::fromStdString(name + "Request"));
        row.request->setToolTip("Reads the status again.");
        // Nothing here can ask the user: the button reads the status again at once.
        connect(row.request, &QPushButton::clicked, this, [this] { readInBackground(); });
        // File comments are mended in the clips folder, not in the desktop's settings.
        const bool showsFolder = permission == BurlixPermission::automation;
        row.openSettings = new QPushButton(showsFolder ? "Show Clips Folder" : "Open Settings");
        row.openSettings->setObjectName(QString::fromStdString(name + "OpenSettings"));
        row.openSettings->setToolTip(showsFolder ? "Shows the clips folder in the file manager."
                                                 : "Opens the desktop's settings, where this is allowed.");
        row.openSettings->setEnabled(environment_.canOpenSettings && environment_.canOpenSettings(permission));
        connect(row.openSettings, &QPushButton::clicked, this, [this, permission] {
            if (environment_.openSettings) environment_.openSettings(permission);
        });
        items->addWidget(row.status);
        items->addWidget(row.request);
        items->addWidget(row.openSettings);
        items->addStretch(1);
        // What to do while it is missing, under the status.
        row.remedy = new QLabel(QString::fromStdString(std::string(Permissions::remedy(permission))));
        row.remedy->setObjectName(QString::fromStdString(name + "Remedy"));
        row.remedy->setWordWrap(true);
        row.remedy->setFont(Theme::font(Theme::FontStyle::caption));
        rows_.emplace(permission, row);
        auto* content = new RowContent;
        content->append(line);
        content->append(row.remedy);
        addRow(std::string(Permissions::title(permission)), content);
    }
    timer_ = new QTimer(this);
    timer_->setInterval(int(environment_.permissionInterval * 1000));
    connect(timer_, &QTimer::timeout, this, [this] { readInBackground(); });
    // The first reading is synchronous, so the page opens with every status known.
    if (environment_.permissions) statuses_ = Permissions::readAll(*environment_.permissions);
    for (BurlixPermission permission : allCases<BurlixPermission>()) show(permission);
}

QLabel* PermissionRows::statusLabel(BurlixPermission permission) const { return rows_.at(permission).status; }
QPushButton* PermissionRows::requestButton(BurlixPermission permission) const { return rows_.at(permission).request; }
QLabel* PermissionRows::remedyLabel(BurlixPermission permission) const { return rows_.at(permission).remedy; }
QPushButton* PermissionRows::openSettingsButton(BurlixPermission permission) const {
    return rows_.at(permission).openSettings;
}

void PermissionRows::showEvent(QShowEvent* event) {
    SettingsPageBase::showEvent(event);
    readInBackground();
    timer_->start();
}

void PermissionRows::hideEvent(QHideEvent* event) {
    timer_->stop();
    SettingsPageBase::hideEvent(event);
}

void PermissionRows::readInBackground() {
    if (reading_ || !environment_.permissions || !environment_.runInBackground) return;
    reading_ = true;
    QPointer<PermissionRows> rows(this);
    environment_.runInBackground([rows, probe = environment_.permissions] {
        Permissions::Statuses read = Permissions::readAll(*probe);
        // Back on the main thread through the application, which outlives the rows: the rows
        // themselves may be gone by then.
        QMetaObject::invokeMethod(
            qApp,
            [rows, read = std::move(read)] {
                if (!rows) return;
                rows->reading_ = false;
                rows->apply(read);
            },
            Qt::QueuedConnection);
    });
}

bool PermissionRows::apply(const Permissions::Statuses& statuses) {
    if (statuses == statuses_) return false;
    statuses_ = statuses;
    ++applied_;
    for (BurlixPermission permission : allCases<BurlixPermission>()) show(permission);
    return true;
}

void PermissionRows::show(BurlixPermission permission) {
    const Row& row = rows_.at(permission);
    const auto found = statuses_.find(permission);
    const std::optional<Permissions::Status> status =
        found == statuses_.end() ? std::nullopt : std::optional(found->second);
    row.status->setText(status ? QString::fromStdString(std::string(Permissions::statusText(status))) : "…");
    QColor colour = Theme::text(Theme::TextTier::secondary, palette());
    if (status == Permissions::Status::granted) colour = Theme::colour(Theme::Colour::green, palette());
    if (status == Permissions::Status::denied) colour = Theme::colour(Theme::Colour::red, palette());
    if (status == Permissions::Status::notAsked) colour = Theme::colour(Theme::Colour::orange, palette());
    QPalette shades = row.status->palette();
    shades.setColor(QPalette::WindowText, colour);
    row.status->setPalette(shades);
    row.status->setToolTip(status == Permissions::Status::unknown && permission == BurlixPermission::automation
                               ? "The clips folder is missing or cannot be read."
                               : "");
    const bool granted = status == Permissions::Status::granted;
    row.request->setVisible(!granted && Permissions::canRequest(permission, status));
    row.openSettings->setVisible(!granted);
    row.remedy->setVisible(status && !granted);
}

}  // namespace burlix
