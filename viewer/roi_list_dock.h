#pragma once

// The ROI list dock: every ROI of the series by family (an ROI and its copies), as an ROI
// manager shows them, with what can be done to a family: rename, delete, show or hide,
// and measure over time.

#include <QDialog>
#include <QWidget>
#include <set>
#include <vector>

#include "host/viewer_controller.h"

class QPushButton;
class QTableWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace vantrel {

class RoiFamilies;

class RoiListDock : public QWidget {
  Q_OBJECT

 public:
  explicit RoiListDock(QWidget* parent = nullptr);

  /// Lists the viewer's ROIs by family (nothing without a viewer); the selected ROI's
  /// line is the current one.
  void refresh(const ViewerController* viewer, RoiFamilies* families);

  QTreeWidget* tree() const { return tree_; }
  /// The family of the current line (a family or one of its ROIs), 0 without one.
  int currentFamily() const;
  /// The line of `family`, or null.
  QTreeWidgetItem* familyItem(int family) const;

  enum Column { NameColumn, ImageColumn, TypeColumn, ColourColumn, ColumnCount };

 signals:
  /// A line was picked: select `roi` (an ROI of image `image`'s list) on its image.
  void roiChosen(const ROI* roi, int image);
  void renameRequested(int family);
  void deleteRequested(int family);
  void measureRequested(int family);
  /// A family was shown or hidden, or all were shown.
  void visibilityChanged();

 private:
  void pick(QTreeWidgetItem* item);
  void updateButtons();

  QTreeWidget* tree_ = nullptr;
  QPushButton* rename_ = nullptr;
  QPushButton* delete_ = nullptr;
  QPushButton* only_ = nullptr;
  QPushButton* all_ = nullptr;
  QPushButton* measure_ = nullptr;
  RoiFamilies* families_ = nullptr;
  std::set<int> expanded_;  // families the user opened
  bool filling_ = false;
};

/// Multi-measure: the statistics of one family's ROIs over the images, one row per ROI
/// (image, time, slice location, mean, SD, min, max, pixels, area).
class MeasureDialog : public QDialog {
  Q_OBJECT

 public:
  MeasureDialog(const ViewerController& viewer, const std::vector<RoiPtr>& members, const QString& label,
                QWidget* parent = nullptr);
  QTableWidget* table() const { return table_; }

 private:
  QTableWidget* table_ = nullptr;
};

}  // namespace vantrel
