#include "Burlix/ui/QtSettingsSnapshotPanels.h"

#include <utility>

#include <QApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>

#include "Burlix/ui/ToolTips.h"
#include "BurlixCore/support/TestRun.h"

namespace burlix {

namespace {

QWidget* sheetParent() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible() && qobject_cast<QMainWindow*>(window) != nullptr) return window;
    }
    return nullptr;
}

void present(QDialog* dialog, QWidget* parent) {
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (parent != nullptr) {
        dialog->open();
    } else {
        dialog->setWindowModality(Qt::ApplicationModal);
        dialog->show();
    }
}

// A JSON file panel. Qt's own dialog, so that the open panel can carry its message.
QFileDialog* filePanel(const std::string& title, SettingsSnapshotPanels::Chosen chosen) {
    QWidget* parent = sheetParent();
    auto* dialog = new QFileDialog(parent, QString::fromStdString(title));
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setNameFilter("JSON (*.json)");
    // The user's home, not whatever folder the program was started from.
    dialog->setDirectory(QString::fromStdString(TestRun::home().string()));
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, chosen = std::move(chosen)](int result) {
        const QStringList files = dialog->selectedFiles();
        if (result != QDialog::Accepted || files.isEmpty() || files.front().isEmpty()) {
            chosen(std::nullopt);
            return;
        }
        chosen(std::filesystem::path(files.front().toStdString()));
    });
    return dialog;
}

}  // namespace

void QtSettingsSnapshotPanels::chooseFileToSave(const SavePanel& panel, Chosen chosen) {
    QFileDialog* dialog = filePanel(panel.title, std::move(chosen));
    dialog->setObjectName("exportSettingsPanel");
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setDefaultSuffix("json");
    dialog->selectFile(QString::fromStdString(panel.proposedName));
    present(dialog, dialog->parentWidget());
}

void QtSettingsSnapshotPanels::chooseFileToOpen(const OpenPanel& panel, Chosen chosen) {
    QFileDialog* dialog = filePanel(panel.title, std::move(chosen));
    dialog->setObjectName("importSettingsPanel");
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    // The message goes under the dialog's own rows.
    auto* message = new QLabel(QString::fromStdString(panel.message), dialog);
    message->setObjectName("panelMessage");
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
        grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
    }
    present(dialog, dialog->parentWidget());
}

void QtSettingsSnapshotPanels::showAlert(const Alert& alert) {
    auto* box = new QMessageBox(sheetParent());
    box->setObjectName("settingsAlert");
    box->setIcon(alert.style == Alert::Style::warning ? QMessageBox::Warning : QMessageBox::Information);
    box->setTextFormat(Qt::PlainText);
    box->setText(QString::fromStdString(alert.message));
    box->setInformativeText(QString::fromStdString(alert.informativeText));
    if (auto* informative = box->findChild<QLabel*>("qt_msgbox_informativelabel")) {
        // Error texts may quote a file's content: shown as they are, never read as markup.
        informative->setTextFormat(Qt::PlainText);
        // Lines of up to 500 points, broken between words, never inside one: a path is one word,
        // and in a box as narrow as its title "~/settings-snapshot.json" broke after each "/" and "-".
        informative->setWordWrap(false);
        informative->setText(ToolTips::wrappedLines(informative->text(), informative->fontMetrics(), 500));
    }
    if (alert.buttons.empty()) box->addButton(QMessageBox::Ok);
    for (const auto& title : alert.buttons) box->addButton(QString::fromStdString(title), QMessageBox::AcceptRole);
    present(box, box->parentWidget());
}

}  // namespace burlix
