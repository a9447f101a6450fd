#pragma once
// BurlixSection: a titled group of settings: a heading line (the title in the headline font, then
// an optional accessory at the right end, a status badge say) over the section's content, 8
// points apart, leading-aligned.
//
// Main thread only. Keeps nothing but its widgets.
#include <string>

#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace burlix {

class BurlixSection : public QWidget {
public:
    static constexpr int spacing = 8;  // points between heading and content

    // `trailing` (may be null) goes to the heading's right end; the section takes it.
    BurlixSection(const std::string& title, QWidget* trailing = nullptr, QWidget* parent = nullptr);

    // Adds content below what is there; the section takes it.
    void addContent(QWidget* content);
    QLabel* titleLabel() const { return title_; }

private:
    QVBoxLayout* layout_ = nullptr;
    QLabel* title_ = nullptr;
};

}  // namespace burlix
