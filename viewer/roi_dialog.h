#pragma once

// The ROI information dialog: name, type, comments, reference point and the ROI's
// figures on its image. Renaming applies to the ROI and its copies.

#include <QDialog>
#include <string>

#include "host/roi.h"
#include "host/series_image.h"

class QLineEdit;

namespace vantrel {

class RoiInfoDialog : public QDialog {
  Q_OBJECT

 public:
  /// `copies`: how many other ROIs the name goes with.
  RoiInfoDialog(const ROI& roi, const SeriesImage& image, int imageIndex, std::size_t copies,
                QWidget* parent = nullptr);

  std::string name() const;
  std::string comments() const;
  QLineEdit* nameField() const { return name_; }
  QLineEdit* commentsField() const { return comments_; }

 private:
  QLineEdit* name_ = nullptr;
  QLineEdit* comments_ = nullptr;
};

}  // namespace vantrel
