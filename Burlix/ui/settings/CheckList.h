#pragma once
// CheckList: a column of checkboxes, one per entry (an identity, a label and a tooltip), 6 points
// apart. Setting the same entries again keeps the boxes; other entries rebuild them. Values are
// set under a QSignalBlocker, so only a person's click reaches `onToggle`.
//
// Main thread only.
#include <functional>
#include <string>
#include <vector>

#include <QWidget>

class QCheckBox;
class QVBoxLayout;

namespace burlix {

class CheckList : public QWidget {
public:
    struct Entry {
        std::string id;
        std::string label;
        std::string help;
        bool checked = false;
        bool operator==(const Entry&) const = default;
    };

    // `namePrefix` and an entry's identity name each box.
    CheckList(std::string namePrefix, std::function<void(const std::string& id, bool on)> onToggle,
              QWidget* parent = nullptr);

    void setEntries(const std::vector<Entry>& entries);
    const std::vector<QCheckBox*>& boxes() const { return boxes_; }

private:
    std::string namePrefix_;
    std::function<void(const std::string&, bool)> onToggle_;
    QVBoxLayout* stack_ = nullptr;
    std::vector<Entry> shape_;  // the entries the boxes were built for, values aside
    std::vector<QCheckBox*> boxes_;
};

}  // namespace burlix
