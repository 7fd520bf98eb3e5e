/*
 * Gathers the ROIs whose match is flagged as doubtful and shows one line for each. refresh() fills
 * copies_ and then adds the lines in the same order, so a row number is also an index into
 * copies_. The click and activation handlers rely on this to emit the right copy.
 */
#include "viewer/doubtful_list.h"

#include "analysis/copy_judgement.h"
#include "host/numbers.h"
#include "viewer/palette.h"

namespace vantrel {

std::vector<DoubtfulCopy> doubtfulCopies(const ViewerController& viewer) {
  std::vector<DoubtfulCopy> found;
  const auto& lists = viewer.roiList();
  for (std::size_t k = 0; k < lists.size(); ++k) {
    for (const RoiPtr& roi : lists[k]) {
      if (roi && roi->matchQuality() && roi->matchQuality()->doubtful) found.push_back({k, roi});
    }
  }
  return found;
}

DoubtfulList::DoubtfulList(QWidget* parent) : QListWidget(parent) {
  setObjectName(QStringLiteral("doubtfulList"));
  setMinimumWidth(1);
  setWordWrap(true);
  setSpacing(3);
  setToolTip(tr("Copies whose match cannot be trusted; click one to show its image"));
  connect(this, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    const int k = row(item);
    // The "No doubtful copy." line is row 0 of an empty copies_, so it fails this test and emits
    // nothing.
    if (k >= 0 && static_cast<std::size_t>(k) < copies_.size()) emit chosen(copies_[static_cast<std::size_t>(k)]);
  });
  connect(this, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
    const int k = row(item);
    if (k >= 0 && static_cast<std::size_t>(k) < copies_.size()) emit chosen(copies_[static_cast<std::size_t>(k)]);
  });
}

void DoubtfulList::refresh(const ViewerController* viewer) {
  copies_ = viewer ? doubtfulCopies(*viewer) : std::vector<DoubtfulCopy>{};
  clear();
  for (const DoubtfulCopy& copy : copies_) {
    // Can be dereferenced because doubtfulCopies() takes only ROIs that have a match quality.
    const MatchQuality& q = *copy.roi->matchQuality();
    const QString name = copy.roi->name().empty() ? tr("(unnamed)") : QString::fromStdString(copy.roi->name());
    auto* item = new QListWidgetItem(
        tr("Image %1: %2 — %3 (confidence %4, offset (%5, %6))")
            .arg(copy.image)
            .arg(name, QString::fromStdString(doubtText(q)), QString::fromStdString(formatFixed(q.confidence, 2)))
            .arg(q.dx)
            .arg(q.dy));
    item->setForeground(kDoubtfulColour);
    addItem(item);
  }
  if (copies_.empty()) {
    auto* item = new QListWidgetItem(tr("No doubtful copy."));
    // Without flags the line can be neither selected nor activated.
    item->setFlags(Qt::NoItemFlags);
    addItem(item);
  }
}

}  // namespace vantrel
