/*
 * Shows the ROIs as a two-level tree, families above their ROIs, and turns clicks and buttons into
 * signals; renaming, deleting and measuring are left to the receivers, while hiding is done here.
 * refresh() rebuilds the whole tree, so what must outlast it, the opened families and the hidden
 * ones, is kept by family number outside the items. While it runs, filling_ mutes the handlers
 * that would take its own changes for the user's. Buttons that act on one family go through
 * currentFamily(), where 0 stands for no line. MeasureDialog is separate: it fills a table of
 * statistics once, at construction.
 */
#include "viewer/roi_list_dock.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHeaderView>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <map>
#include <set>

#include "exchange/roi_document.h"
#include "host/numbers.h"
#include "results/roi_statistics.h"
#include "viewer/palette.h"
#include "viewer/roi_families.h"

namespace vantrel {

namespace {

constexpr int kFamilyRole = Qt::UserRole;
constexpr int kImageRole = Qt::UserRole + 1;  // an ROI's line: its image; a family's: -1
constexpr int kRoiRole = Qt::UserRole + 2;    // an ROI's line: the ROI, found again in its image's list

QString number(double value, int decimals) { return QString::fromStdString(formatFixed(value, decimals)); }

QIcon swatch(const QColor& colour) {
  QPixmap pixmap(14, 14);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setPen(QPen(Qt::black, 1));
  p.setBrush(colour);
  p.drawRect(1, 1, 11, 11);
  // The same on a selected line, which the style would tint otherwise.
  QIcon icon(pixmap);
  icon.addPixmap(pixmap, QIcon::Selected);
  return icon;
}

// The images a family lies on, short: "4", or first to last and how many, "0–46 (24)".
QString imageSpan(const std::vector<int>& images) {
  if (images.empty()) return {};
  const auto [low, high] = std::minmax_element(images.begin(), images.end());
  if (*low == *high) return QString::number(*low);
  return QStringLiteral("%1–%2 (%3)").arg(*low).arg(*high).arg(images.size());
}

// Every image, for the tooltip: "0–5, 9".
QString imageRanges(const std::vector<int>& images) {
  QStringList parts;
  // Needs ascending order. Each pass takes the longest run from k: {0, 1, 2, 5} gives "0–2, 5".
  // The <= lets an image listed twice, for two ROIs on it, stay in its run: {3, 3, 4} gives "3–4".
  for (std::size_t k = 0; k < images.size();) {
    std::size_t j = k;
    while (j + 1 < images.size() && images[j + 1] <= images[j] + 1) ++j;
    parts << (images[j] == images[k] ? QString::number(images[k])
                                     : QStringLiteral("%1–%2").arg(images[k]).arg(images[j]));
    k = j + 1;
  }
  return parts.join(QStringLiteral(", "));
}

}  // namespace

RoiListDock::RoiListDock(QWidget* parent) : QWidget(parent) {
  tree_ = new QTreeWidget(this);
  tree_->setObjectName(QStringLiteral("roiTree"));
  tree_->setColumnCount(ColumnCount);
  tree_->setHeaderLabels({tr("Name"), tr("Image"), tr("Type"), tr("Shown")});
  tree_->setToolTip(
      tr("Every ROI by family (an ROI and its copies). Click a line to select the ROI on its image; "
         "untick Shown to hide a family."));
  tree_->setMinimumWidth(1);
  tree_->setUniformRowHeights(true);
  tree_->header()->setStretchLastSection(false);
  tree_->header()->setSectionResizeMode(NameColumn, QHeaderView::Stretch);
  for (int c : {ImageColumn, TypeColumn, ColourColumn})
    tree_->header()->setSectionResizeMode(c, QHeaderView::ResizeToContents);
  tree_->setFocusPolicy(Qt::ClickFocus);
  // On clicks, not on a change of the current line: refresh() sets the current line itself, and
  // that must not be taken as a choice of ROI.
  connect(tree_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) { pick(item); });
  connect(tree_, &QTreeWidget::currentItemChanged, this, [this] { updateButtons(); });
  // What the user opened stays open through refreshes.
  connect(tree_, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) {
    if (!filling_) expanded_.insert(item->data(0, kFamilyRole).toInt());
  });
  connect(tree_, &QTreeWidget::itemCollapsed, this, [this](QTreeWidgetItem* item) {
    if (!filling_) expanded_.erase(item->data(0, kFamilyRole).toInt());
  });
  // Only a family's line has the tick box. The texts and ticks refresh() sets arrive here too and
  // are dropped by filling_; without that, filling the tree would announce changes of visibility.
  connect(tree_, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
    if (filling_ || column != ColourColumn || !families_ || item->parent()) return;
    families_->setHidden(item->data(0, kFamilyRole).toInt(), item->checkState(ColourColumn) != Qt::Checked);
    // Later: the refresh that follows rebuilds the tree, this item with it.
    QMetaObject::invokeMethod(this, &RoiListDock::visibilityChanged, Qt::QueuedConnection);
  });

  auto button = [this](const QString& text, const char* name, const QString& tip) {
    auto* b = new QPushButton(text, this);
    b->setObjectName(QString::fromLatin1(name));
    b->setToolTip(tip);
    return b;
  };
  rename_ = button(tr("Rename…"), "renameFamilyButton", tr("Rename the ROI and all its copies"));
  delete_ = button(tr("Delete"), "deleteFamilyButton", tr("Delete the ROI and all its copies"));
  only_ = button(tr("Show only"), "showOnlyButton", tr("Hide every other family"));
  all_ = button(tr("Show all"), "showAllButton", tr("Show every family"));
  measure_ = button(tr("Measure…"), "measureButton", tr("The family's statistics on every image it lies on"));
  connect(rename_, &QPushButton::clicked, this, [this] {
    if (const int f = currentFamily()) emit renameRequested(f);
  });
  connect(delete_, &QPushButton::clicked, this, [this] {
    if (const int f = currentFamily()) emit deleteRequested(f);
  });
  connect(measure_, &QPushButton::clicked, this, [this] {
    if (const int f = currentFamily()) emit measureRequested(f);
  });
  // Sets every listed family one way or the other, so the kept one is shown even if it was hidden
  // before. The signal can go out at once, unlike for the tick box, as no item is used after the
  // loop.
  connect(only_, &QPushButton::clicked, this, [this] {
    const int keep = currentFamily();
    if (!keep || !families_) return;
    for (int k = 0; k < tree_->topLevelItemCount(); ++k) {
      const int f = tree_->topLevelItem(k)->data(0, kFamilyRole).toInt();
      families_->setHidden(f, f != keep);
    }
    emit visibilityChanged();
  });
  connect(all_, &QPushButton::clicked, this, [this] {
    if (!families_) return;
    families_->showAll();
    emit visibilityChanged();
  });

  // Two rows, so that the dock stays narrow beside a small window's image.
  auto* buttons = new QGridLayout;
  buttons->setSpacing(4);
  int k = 0;
  for (QPushButton* b : {rename_, delete_, measure_, only_, all_}) {
    // Ignored widths let the grid's columns shrink below the button texts, which would otherwise
    // hold the dock wide.
    b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    buttons->addWidget(b, k / 3, k % 3);
    ++k;
  }
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->addWidget(tree_, 1);
  layout->addLayout(buttons);
  updateButtons();
}

// The viewer is used only during the call, but `families` is kept for the tick boxes and buttons
// and must stay alive until the next refresh. With either one null the tree ends up empty.
void RoiListDock::refresh(const ViewerController* viewer, RoiFamilies* families) {
  families_ = families;
  filling_ = true;
  tree_->clear();
  if (viewer && families) {
    // First pass, one line per family. This call also gives a family to ROIs that have none, so
    // familyOf below returns numbers already listed in `items`.
    const std::vector<SliceFamily> all = seriesFamilies(*viewer, *families);
    std::map<int, QTreeWidgetItem*> items;
    std::map<int, std::vector<int>> images;
    std::map<int, std::set<std::int32_t>> types;
    QTreeWidgetItem* current = nullptr;
    const auto selected = viewer->selectedROIs();
    const int shown = viewer->imageView().curImage();
    for (const SliceFamily& f : all) {
      auto* item = new QTreeWidgetItem(tree_);
      item->setText(NameColumn, f.label);
      item->setData(0, kFamilyRole, f.family);
      item->setData(0, kImageRole, -1);
      item->setIcon(NameColumn, swatch(f.colour));
      item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
      item->setCheckState(ColourColumn, families->isHidden(f.family) ? Qt::Unchecked : Qt::Checked);
      item->setExpanded(expanded_.count(f.family) > 0);
      items[f.family] = item;
    }
    // Second pass, the ROIs in image order, so that each vector in `images` is ascending, as
    // imageRanges needs.
    for (std::size_t k = 0; k < viewer->roiList().size(); ++k) {
      for (const RoiPtr& roi : viewer->roiList()[k]) {
        if (!roi) continue;
        const int family = families->familyOf(roi);
        const auto it = items.find(family);
        if (it == items.end()) continue;
        auto* child = new QTreeWidgetItem(it->second);
        child->setText(NameColumn, roi->name().empty() ? tr("(unnamed)") : QString::fromStdString(roi->name()));
        child->setText(ImageColumn, QString::number(k));
        child->setText(TypeColumn, QString::fromStdString(roiTypeName(roi->type())));
        child->setData(0, kFamilyRole, family);
        child->setData(0, kImageRole, static_cast<int>(k));
        // A bare address, which keeps no ROI alive; it is good only as long as the viewer still
        // holds that ROI.
        child->setData(0, kRoiRole, QVariant::fromValue(static_cast<void*>(roi.get())));
        // One entry per ROI, not per image: two ROIs on image 4 give {4, 4}.
        images[family].push_back(static_cast<int>(k));
        types[family].insert(roi->type());
        // Only selected ROIs of the displayed image count here, and of several the last one found
        // becomes the current line.
        if (static_cast<int>(k) == shown && std::find(selected.begin(), selected.end(), roi) != selected.end())
          current = child;
      }
    }
    for (auto& [family, item] : items) {
      const std::vector<int>& on = images[family];
      item->setText(ImageColumn, imageSpan(on));
      item->setToolTip(ImageColumn,
                       tr("%n ROI(s) on images %1", nullptr, static_cast<int>(on.size())).arg(imageRanges(on)));
      item->setText(TypeColumn, types[family].size() == 1 ? QString::fromStdString(roiTypeName(*types[family].begin()))
                                                          : tr("mixed"));
    }
    // The selected ROI's line, or its family's while the user keeps that closed.
    if (current && !current->parent()->isExpanded()) current = current->parent();
    // scrollToItem() would open a closed parent, which is why a closed family's own line was taken
    // above.
    if (current) {
      tree_->setCurrentItem(current);
      tree_->scrollToItem(current);
    }
  }
  filling_ = false;
  updateButtons();
}

int RoiListDock::currentFamily() const {
  const QTreeWidgetItem* item = tree_->currentItem();
  return item ? item->data(0, kFamilyRole).toInt() : 0;
}

QTreeWidgetItem* RoiListDock::familyItem(int family) const {
  for (int k = 0; k < tree_->topLevelItemCount(); ++k) {
    if (tree_->topLevelItem(k)->data(0, kFamilyRole).toInt() == family) return tree_->topLevelItem(k);
  }
  return nullptr;
}

// A family's first child is its ROI on the lowest image number, since refresh() adds them in that
// order.
void RoiListDock::pick(QTreeWidgetItem* item) {
  if (!item) return;
  updateButtons();
  // A family's line picks its first ROI; an ROI's line that ROI.
  QTreeWidgetItem* line = item->parent() ? item : item->childCount() ? item->child(0) : nullptr;
  if (!line) return;
  // Comes last, as a receiver may refresh the dock and so delete these items; the values are read
  // before the signal goes out.
  emit roiChosen(static_cast<const ROI*>(line->data(0, kRoiRole).value<void*>()), line->data(0, kImageRole).toInt());
}

void RoiListDock::updateButtons() {
  const bool any = currentFamily() != 0;
  for (QPushButton* b : {rename_, delete_, only_, measure_}) b->setEnabled(any);
  all_->setEnabled(tree_->topLevelItemCount() > 0);
}

// Rows follow the viewer's image and list order, whatever the order of `members`, which serves
// only as a filter by pointer. The table is a snapshot: later changes to the ROIs do not reach it.
MeasureDialog::MeasureDialog(const ViewerController& viewer, const std::vector<RoiPtr>& members, const QString& label,
                             QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(tr("Measure %1").arg(label));
  table_ = new QTableWidget(0, 9, this);
  table_->setObjectName(QStringLiteral("measureTable"));
  table_->setHorizontalHeaderLabels({tr("Image"), tr("Time s"), tr("Location mm"), tr("Mean"), tr("SD"), tr("Min"),
                                     tr("Max"), tr("Pixels"), tr("Area mm²")});
  table_->verticalHeader()->hide();
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  for (std::size_t k = 0; k < viewer.roiList().size(); ++k) {
    for (const RoiPtr& roi : viewer.roiList()[k]) {
      if (!roi || std::find(members.begin(), members.end(), roi) == members.end()) continue;
      // Relies on pixList() having an image at each index where a member lies.
      const SeriesImage& image = *viewer.pixList()[k];
      const RoiStatisticsRow row = roiStatistics(*roi, image, static_cast<std::int32_t>(k));
      // A missing figure is shown as a dash, so that it cannot be read as a measured zero.
      auto figure = [](const std::optional<double>& v) { return v ? number(*v, 2) : QStringLiteral("—"); };
      // In the order of the headers above; the cells here, the column count and the loop's 9 must
      // change together.
      const QString cells[] = {QString::number(k),
                               number(image.info().acquisitionTime, 1),
                               number(image.sliceLocation(), 2),
                               figure(row.mean),
                               figure(row.sd),
                               figure(row.min),
                               figure(row.max),
                               QString::number(row.pixelCount),
                               number(row.areaMm2, 2)};
      const int r = table_->rowCount();
      table_->insertRow(r);
      for (int c = 0; c < 9; ++c) {
        auto* item = new QTableWidgetItem(cells[c]);
        item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        table_->setItem(r, c, item);
      }
    }
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  // Close has the reject role, so this signal is the one it sends.
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(table_, 1);
  layout->addWidget(buttons);
  resize(640, 420);
}

}  // namespace vantrel
