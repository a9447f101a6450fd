#include "Burlix/ui/settings/TriggerLogSettingsRow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>

#include "Burlix/ui/FlowLayout.h"
#include "Burlix/ui/PrefRow.h"
#include "Burlix/ui/QtText.h"
#include "Burlix/ui/Theme.h"
#include "Burlix/ui/settings/SettingsPageBase.h"

namespace burlix {

namespace {

// A line of controls side by side at the leading edge, wrapping where the page is narrower than
// the line (the window's opening size), so that nothing is cut or scrolled to.
QLayout* controlLine(QWidget* holder) {
    auto* line = new FlowLayout(holder, 8, 6);
    line->setContentsMargins(0, 0, 0, 0);
    return line;
}

constexpr std::string_view sendNowHelp = "Sends the waiting events now instead of at the next interval.";
constexpr std::string_view offHelp = "Uploads are off: turn on Upload events to send.";

QPushButton* button(const char* title, const char* name) {
    auto* made = new QPushButton(title);
    made->setObjectName(name);
    made->setAccessibleName(title);
    return made;
}

}  // namespace

TriggerLogSettingsRow::TriggerLogSettingsRow(QGridLayout& grid, UserDefaults& defaults,
                                             TriggerLogRowModel::Actions actions,
                                             std::function<void(std::function<void()>)> runInBackground,
                                             QObject* parent)
    : QObject(parent) {
    setObjectName("triggerLogRow");
    QPointer<TriggerLogSettingsRow> self(this);
    model_ = std::make_unique<TriggerLogRowModel>(defaults, std::move(actions), std::move(runInBackground), [self] {
        if (self) self->refresh();
    });

    auto* content = new RowContent;
    enabled_ = new QCheckBox(qs(TriggerLogRowModel::toggleTitle));
    enabled_->setObjectName("triggerLogEnabled");
    enabled_->setToolTip(qs(TriggerLogRowModel::toggleHelp));
    connect(enabled_, &QCheckBox::toggled, this, [this](bool on) {
        model_->setEnabled(on);
        refresh();
    });
    content->append(enabled_);

    auto* timing = new QWidget;
    auto* timingLine = controlLine(timing);
    auto* every = new QLabel("Every");
    timingLine->addWidget(every);
    interval_ = new QComboBox;
    interval_->setObjectName("triggerLogInterval");
    interval_->setAccessibleName("Every");
    every->setBuddy(interval_);
    for (std::size_t index = 0; index < TriggerLogRowModel::intervalCount(); ++index) {
        interval_->addItem(qs(TriggerLogRowModel::intervalTitle(index)));
    }
    interval_->setFixedWidth(pickerWidth);
    connect(interval_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0) model_->chooseInterval(std::size_t(index));
    });
    timingLine->addWidget(interval_);
    sendNow_ = button("Send now", "triggerLogSendNow");
    sendNow_->setToolTip(qs(sendNowHelp));
    connect(sendNow_, &QPushButton::clicked, this, [this] { model_->sendNow(); });
    timingLine->addWidget(sendNow_);
    resend_ = button("Resend verdicts", "triggerLogResendVerdicts");
    resend_->setToolTip(qs(TriggerLogRowModel::resendHelp));
    connect(resend_, &QPushButton::clicked, this, [this] {
        model_->resendVerdicts();
        refresh();
    });
    timingLine->addWidget(resend_);
    content->append(timing);

    auto* device = new QWidget;
    auto* deviceLine = controlLine(device);
    auto* called = new QLabel("Device name");
    deviceLine->addWidget(called);
    name_ = new QLineEdit;
    called->setBuddy(name_);
    name_->setObjectName("triggerLogDeviceName");
    name_->setAccessibleName("Device name");
    name_->setPlaceholderText("Device name");
    name_->setFixedWidth(nameWidth);
    connect(name_, &QLineEdit::textChanged, this, [this](const QString& text) { model_->setName(text.toStdString()); });
    deviceLine->addWidget(name_);
    register_ = button("Register", "triggerLogRegister");
    connect(register_, &QPushButton::clicked, this, [this] { model_->registerOrRename(); });
    deviceLine->addWidget(register_);
    node_ = new QLabel;
    node_->setObjectName("triggerLogNode");
    node_->setTextFormat(Qt::PlainText);
    node_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    node_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    QPalette grey = node_->palette();
    grey.setColor(QPalette::WindowText, Theme::text(Theme::TextTier::secondary, grey));
    node_->setPalette(grey);
    deviceLine->addWidget(node_);
    content->append(device);

    registered_ = new PrefNote("");
    registered_->setObjectName("triggerLogRegistered");
    content->append(registered_);
    status_ = new PrefNote("");
    status_->setObjectName("triggerLogStatus");
    content->append(status_);
    SettingsPageBase::addRow(grid, "Trigger log", content);
    refresh();
}

TriggerLogSettingsRow::~TriggerLogSettingsRow() = default;

void TriggerLogSettingsRow::refresh() {
    {
        const QSignalBlocker quietSwitch(enabled_), quietPicker(interval_);
        enabled_->setChecked(model_->enabled());
        const auto index = model_->intervalIndex();
        interval_->setCurrentIndex(index ? int(*index) : -1);
    }
    if (name_->text().toStdString() != model_->name()) name_->setText(qs(model_->name()));
    register_->setText(qs(model_->registerTitle()));
    register_->setAccessibleName(register_->text());
    register_->setToolTip(qs(model_->registerHelp()));
    // Nothing is sent while uploads are off: the buttons that send say so instead of acting.
    const bool on = model_->enabled();
    sendNow_->setEnabled(on);
    resend_->setEnabled(on);
    sendNow_->setToolTip(qs(on ? sendNowHelp : offHelp));
    resend_->setToolTip(qs(on ? TriggerLogRowModel::resendHelp : offHelp));
    node_->setText(qs(model_->nodeLabel()));
    node_->setToolTip(qs(model_->nodeHelp()));
    const auto registered = model_->registeredLine();
    registered_->setText(qs(registered.value_or("")));
    registered_->setVisible(registered.has_value());
    status_->setText(qs(model_->status()));
    status_->setVisible(!model_->status().empty());
}

void TriggerLogSettingsRow::appeared() {
    model_->appeared();
}

void TriggerLogSettingsRow::disappeared() {
    model_->disappeared();
    refresh();
}

}  // namespace burlix
