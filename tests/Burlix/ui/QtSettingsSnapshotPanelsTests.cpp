// The settings commands' Qt panels, offscreen: each panel carries its title (and the open
// panel its message), answers once with the chosen file or none, and alerts show their texts
// and buttons, a path never broken over lines.
#include "Burlix/ui/QtSettingsSnapshotPanels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QTextLayout>

#include "BurlixCore/support/TestRun.h"
#include "support/Screenshot.h"
#include "support/TestSupport.h"

namespace burlix {
namespace qt_settings_snapshot_panels_tests {
namespace {

class QtSettingsSnapshotPanelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        test::useScreenshotLook();
    }
    void TearDown() override {
        for (QWidget* window : QApplication::topLevelWidgets()) delete window;
        application.reset();
    }

    template <typename T>
    T* shown(const char* objectName) {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (window->objectName() == objectName && window->isVisible()) return qobject_cast<T*>(window);
        }
        return nullptr;
    }

    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
    QtSettingsSnapshotPanels panels;
};

TEST_F(QtSettingsSnapshotPanelsTest, FilePanelsAnswerOnceWithTheChosenFileOrNone) {
    test::TempDir folder("panels");
    test::writeFile(folder / "snapshot.json", "{}");
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        int answers = 0;
        std::optional<std::filesystem::path> chosen;
        panels.chooseFileToOpen({"Import Settings Snapshot", "Restore from a snapshot."}, [&](auto file) {
            ++answers;
            chosen = file;
        });
        QFileDialog* dialog = shown<QFileDialog>("importSettingsPanel");
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), "Import Settings Snapshot");
        EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
        EXPECT_EQ(std::filesystem::path(dialog->directory().absolutePath().toStdString()), TestRun::home())
            << "opens in the home folder, not the working one";
        auto* message = dialog->findChild<QLabel*>("panelMessage");
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->text(), "Restore from a snapshot.");
        dialog->setDirectory(QString::fromStdString(folder.path().string()));
        dialog->selectFile(QString::fromStdString((folder / "snapshot.json").string()));
        if (accept) {
            static_cast<QDialog*>(dialog)->accept();
        } else {
            dialog->reject();
        }
        QApplication::processEvents();
        EXPECT_EQ(answers, 1);
        if (accept) {
            EXPECT_EQ(chosen, folder / "snapshot.json");
        } else {
            EXPECT_EQ(chosen, std::nullopt);
        }
    }

    std::optional<std::filesystem::path> saved;
    panels.chooseFileToSave({"Export Settings Snapshot", "settings-snapshot.json"}, [&](auto file) { saved = file; });
    QFileDialog* save = shown<QFileDialog>("exportSettingsPanel");
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->windowTitle(), "Export Settings Snapshot");
    EXPECT_EQ(save->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(std::filesystem::path(save->directory().absolutePath().toStdString()), TestRun::home());
    EXPECT_EQ(save->selectedFiles().value(0).toStdString(), (TestRun::home() / "settings-snapshot.json").string());
    save->setDirectory(QString::fromStdString(folder.path().string()));
    save->selectFile("settings-snapshot.json");
    static_cast<QDialog*>(save)->accept();
    QApplication::processEvents();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->filename(), "settings-snapshot.json");
}

TEST_F(QtSettingsSnapshotPanelsTest, AlertsShowTheirTextsAndButtons) {
    using Alert = SettingsSnapshotPanels::Alert;
    struct Case {
        Alert alert;
        QMessageBox::Icon icon;
        QStringList buttons;
    };
    const Case cases[] = {
        {{Alert::Style::warning, "Couldn\u2019t export settings", "ENOENT (No such file or directory)", {}},
         QMessageBox::Warning,
         {"OK"}},
        {{Alert::Style::informational, "Settings imported", "Burlix is now using <b>a</b>.json. Previous settings were saved to ~/b.json.", {"OK"}},
         QMessageBox::Information,
         {"OK"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alert.message);
        panels.showAlert(c.alert);
        QMessageBox* box = shown<QMessageBox>("settingsAlert");
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text().toStdString(), c.alert.message);
        // Broken into lines between its words.
        EXPECT_EQ(box->informativeText().replace('\n', ' ').toStdString(), c.alert.informativeText);
        EXPECT_EQ(box->icon(), c.icon);
        for (QLabel* label : box->findChildren<QLabel*>()) {
            if (label->text().isEmpty()) continue;
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        }
        QStringList titles;
        for (QAbstractButton* button : box->buttons()) titles << button->text().remove('&');
        EXPECT_EQ(titles, c.buttons);
        box->done(0);
        QApplication::processEvents();
    }
}

// The lines of an alert's second text, as its label shows them at its width.
QStringList linesOf(const QLabel& label) {
    QStringList lines;
    for (const QString& paragraph : label.text().split('\n')) {
        QTextLayout layout(paragraph, label.font());
        QTextOption option;
        option.setWrapMode(label.wordWrap() ? QTextOption::WordWrap : QTextOption::NoWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(label.contentsRect().width());
            lines << paragraph.mid(line.textStart(), line.textLength()).trimmed();
        }
        layout.endLayout();
    }
    return lines;
}

// A path in an alert reads whole on one line: the export's box, as narrow as its title, broke
// "~/settings-snapshot.json" over three ("~/", "settings-", "snapshot.json").
TEST_F(QtSettingsSnapshotPanelsTest, APathInAnAlertIsNeverBrokenOverLines) {
    using Alert = SettingsSnapshotPanels::Alert;
    struct Case {
        Alert alert;
        QStringList paths;
    };
    const Case cases[] = {
        {{Alert::Style::informational, "Settings exported", "Saved to ~/settings-snapshot.json.", {}},
         {"~/settings-snapshot.json."}},
        {{Alert::Style::informational, "Settings imported",
          "Burlix is now using ~/Downloads/burlix-settings-2026-03-01.json. Previous settings were saved to "
          "~/.local/share/Burlix/settings-before-import-2026-03-01.json.",
          {}},
         {"~/Downloads/burlix-settings-2026-03-01.json.", "~/.local/share/Burlix/settings-before-import-2026-03-01.json."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alert.message);
        panels.showAlert(c.alert);
        QMessageBox* box = shown<QMessageBox>("settingsAlert");
        ASSERT_NE(box, nullptr);
        QApplication::processEvents();
        auto* informative = box->findChild<QLabel*>("qt_msgbox_informativelabel");
        ASSERT_NE(informative, nullptr);
        const QStringList lines = linesOf(*informative);
        for (const QString& path : c.paths) {
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString& line) { return line.contains(path); }))
                << path.toStdString() << " is broken over the lines \"" << lines.join("\" \"").toStdString() << "\"";
        }
        const QSize needed = informative->fontMetrics().boundingRect(QRect(0, 0, informative->width(), 100'000), 0, informative->text()).size();
        EXPECT_LE(needed.width(), informative->contentsRect().width()) << "every line shows whole";
        EXPECT_LE(needed.height(), informative->contentsRect().height()) << "every line shows";
        test::saveScreenshot(*box, box->size(), "_" + std::to_string(&c - cases));
        box->done(0);
        QApplication::processEvents();
    }
}

}  // namespace
}  // namespace qt_settings_snapshot_panels_tests
}  // namespace burlix
