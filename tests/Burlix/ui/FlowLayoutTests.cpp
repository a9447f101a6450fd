#include "Burlix/ui/FlowLayout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QVBoxLayout>
#include <QWidget>

#include "Burlix/ui/BurlixRow.h"
#include "Burlix/ui/BurlixSection.h"

namespace burlix {
namespace flow_layout_tests {
namespace {

// The offscreen application each case lays its widgets out in.
struct OffscreenApplication {
    OffscreenApplication() {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application.emplace(argc, argv);
    }
    int argc = 1;
    char name[9] = "ui_tests";
    char* argv[2] = {name, nullptr};
    std::optional<QApplication> application;
};

// Four toggles of a settings row, laid out at several widths.
TEST(FlowLayout, TogglesShareALineWhileItIsWideEnoughAndWrapInsteadOfBeingCutOff) {
    OffscreenApplication application;
    QWidget row;
    auto* flow = new FlowLayout(&row, 12, 6);
    QCheckBox* boxes[] = {new QCheckBox("Typing"), new QCheckBox("Speaking"), new QCheckBox("In a meeting"),
                          new QCheckBox("Korvath too")};
    int widest = 0;
    for (QCheckBox* box : boxes) {
        flow->addWidget(box);
        widest = std::max(widest, box->sizeHint().width());
    }
    const int oneLine = flow->sizeHint().width();
    const int lineHeight = boxes[0]->sizeHint().height();
    EXPECT_EQ(flow->minimumSize().width(), widest);

    struct Case {
        int width;
        int lines;  // at least
    };
    const Case cases[] = {{oneLine + 50, 1}, {oneLine, 1}, {oneLine - 1, 2}, {widest, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        const int height = flow->heightForWidth(c.width);
        flow->setGeometry(QRect(0, 0, c.width, height));
        int rows = 0;
        int lastTop = -1;
        for (QCheckBox* box : boxes) {
            // Nothing reaches past the row's right edge.
            EXPECT_LE(box->geometry().right(), c.width - 1);
            if (box->geometry().top() != lastTop) ++rows;
            lastTop = box->geometry().top();
        }
        EXPECT_EQ(rows, c.lines);
        EXPECT_EQ(height, rows * lineHeight + (rows - 1) * 6);
    }
}

// A legend's entries with a least column width: equal columns across the width given, as many as
// it holds (no more than the entries), each entry at its column's left; the height is that of the
// rows they fill.
TEST(FlowLayout, WithALeastColumnWidthEntriesLineUpInColumnsAcrossTheWidth) {
    OffscreenApplication application;
    QWidget legend;
    auto* flow = new FlowLayout(&legend, 8, 4);
    flow->setLeastColumnWidth(116);
    std::vector<QCheckBox*> entries;
    for (const char* title : {"Low confidence", "Low power", "Too brief", "Cooldown", "Other sound", "Many"}) {
        entries.push_back(new QCheckBox(title));
        flow->addWidget(entries.back());
    }
    const int lineHeight = entries[0]->sizeHint().height();

    struct Case {
        int width;
        int columns;
    };
    // 124 points a column with its spacing; a width short of one column still has one, and a wide
    // one spreads the six entries across it.
    const Case cases[] = {{100, 1}, {247, 1}, {248, 2}, {500, 4}, {1000, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        const int height = flow->heightForWidth(c.width);
        flow->setGeometry(QRect(0, 0, c.width, height));
        const int rows = (int(entries.size()) + c.columns - 1) / c.columns;
        EXPECT_EQ(height, rows * lineHeight + (rows - 1) * 4);
        const int columnWidth = (c.width - (c.columns - 1) * 8) / c.columns;
        for (std::size_t index = 0; index < entries.size(); ++index) {
            const QRect placed = entries[index]->geometry();
            EXPECT_EQ(placed.left(), int(index) % c.columns * (columnWidth + 8)) << index;
            EXPECT_EQ(placed.top(), int(index) / c.columns * (lineHeight + 4)) << index;
        }
    }
}

// The guards' toggles in a section's row, on a page narrower than one line of them: the row is
// as tall as the lines they wrap to, so the last toggle is not cut off below it.
TEST(FlowLayout, ASectionRowIsAsTallAsItsWrappedToggles) {
    OffscreenApplication application;
    QWidget page;
    auto* blocks = new QVBoxLayout(&page);
    blocks->setAlignment(Qt::AlignTop);
    auto* section = new BurlixSection("Guards");
    auto* toggles = new QWidget;
    auto* flow = new FlowLayout(toggles, 12, 6);
    QCheckBox* last = nullptr;
    for (const char* title : {"Typing", "Speaking", "In a meeting", "Korvath too"}) {
        last = new QCheckBox(title);
        flow->addWidget(last);
    }
    section->addContent(new BurlixRow("Pause pops while", "", toggles));
    blocks->addWidget(section);
    blocks->addStretch(1);
    const int oneLine = BurlixRow::titleWidth + BurlixRow::spacing + flow->sizeHint().width();
    page.resize(oneLine * 3 / 4, 400);
    page.show();
    QApplication::processEvents();
    ASSERT_GT(last->geometry().top(), 0) << "the last toggle wrapped";
    EXPECT_LE(last->geometry().bottom(), toggles->height() - 1);
    EXPECT_TRUE(last->isVisibleTo(&page));
}

}  // namespace
}  // namespace flow_layout_tests
}  // namespace burlix
