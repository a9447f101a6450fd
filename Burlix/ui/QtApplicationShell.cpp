#include "Burlix/ui/QtApplicationShell.h"

#include <utility>

#include <QAbstractButton>
#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>

#include "Burlix/ui/QtMainExecutor.h"

namespace burlix {

QtApplicationShell::QtApplicationShell(QtMainExecutor* executor)
    : ApplicationShell([executor] {
          if (executor != nullptr) executor->stopRunningAlone();
          QCoreApplication::exit(0);
      }) {}

void QtApplicationShell::showAlert(const std::string& message, const std::vector<std::string>& buttons,
                                   std::function<void(int)> respond) {
    if (displayGone()) {
        ApplicationShell::showAlert(message, buttons, std::move(respond));
        return;
    }
    QWidget* parent = nullptr;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible() && qobject_cast<QMainWindow*>(window) != nullptr) {
            parent = window;
            break;
        }
    }
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->setText(QString::fromStdString(message));
    std::vector<QAbstractButton*> added;
    for (const auto& title : buttons) {
        added.push_back(box->addButton(QString::fromStdString(title), QMessageBox::AcceptRole));
    }
    // `open` makes a sheet of the window; `show` keeps the modality set here.
    // The first button answers 1000, the second 1001; an alert ended otherwise answers 0.
    QObject::connect(box, &QDialog::finished, box, [box, added, respond = std::move(respond)](int) {
        int response = 0;
        for (std::size_t index = 0; index < added.size(); ++index) {
            if (box->clickedButton() == added[index]) response = 1000 + static_cast<int>(index);
        }
        respond(response);
    });
    if (parent != nullptr) {
        box->open();
    } else {
        box->setWindowModality(Qt::ApplicationModal);
        box->show();
    }
}

}  // namespace burlix
