/*
 * Builds a form around one ROI, with its name and comments in edit fields and the rest as fixed
 * text worked out once in the constructor from the ROI and its image. Nothing is written back to
 * the ROI here: Ok and Cancel just close the dialog with a result, and name() and comments() hand
 * out what the fields hold at the moment of the call. The labels therefore keep describing the ROI
 * as it was passed in, even while the user types.
 */
#include "viewer/roi_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>

#include "analysis/roi_geometry.h"
#include "exchange/roi_document.h"
#include "host/numbers.h"
#include "results/roi_statistics.h"

namespace vantrel {

namespace {

QString number(double value, int decimals) { return QString::fromStdString(formatFixed(value, decimals)); }

}  // namespace

RoiInfoDialog::RoiInfoDialog(const ROI& roi, const SeriesImage& image, int imageIndex, std::size_t copies,
                             QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(tr("ROI information"));
  name_ = new QLineEdit(QString::fromStdString(roi.name()));
  name_->setObjectName(QStringLiteral("roiName"));
  comments_ = new QLineEdit(QString::fromStdString(roi.comments()));
  comments_->setObjectName(QStringLiteral("roiComments"));
  auto* form = new QFormLayout(this);
  form->addRow(tr("Name"), name_);
  auto* renames = new QLabel(copies == 0   ? tr("This ROI has no copies.")
                             : copies == 1 ? tr("Renaming renames its copy too.")
                                           : tr("Renaming renames its %1 copies too.").arg(copies));
  renames->setObjectName(QStringLiteral("roiCopies"));
  form->addRow(QString(), renames);
  form->addRow(tr("Type"), new QLabel(QString::fromStdString(roiTypeName(roi.type()))));
  form->addRow(tr("Comments"), comments_);
  const FloatPoint reference = readReferencePoint(roi.comments());
  const Point2D c = roi.centroid();
  // Empty comments decide for "none"; with text in them, whatever point was read is shown, to two
  // decimals.
  form->addRow(
      tr("Reference point"),
      new QLabel(roi.comments().empty() ? tr("none (not propagated)")
                                        : tr("(%1, %2) px").arg(number(reference.x, 2), number(reference.y, 2))));
  form->addRow(tr("Centroid"), new QLabel(tr("(%1, %2) px").arg(number(c.x, 2), number(c.y, 2))));
  const RoiStatisticsRow row = roiStatistics(roi, image, imageIndex);
  QString figures = tr("image %1: %2 px, %3 mm²").arg(imageIndex).arg(row.pixelCount).arg(number(row.areaMm2, 2));
  // The second line appears only when there is a mean. If SD, min or max is missing beside it,
  // that figure is written as 0.00. Pixels and area are given either way.
  if (row.mean) {
    figures += tr("\nmean %1, SD %2, min %3, max %4")
                   .arg(number(*row.mean, 2), number(row.sd.value_or(0.0), 2), number(row.min.value_or(0.0), 2),
                        number(row.max.value_or(0.0), 2));
  }
  auto* stats = new QLabel(figures);
  stats->setObjectName(QStringLiteral("roiFigures"));
  form->addRow(tr("Statistics"), stats);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  form->addRow(buttons);
}

std::string RoiInfoDialog::name() const { return name_->text().toStdString(); }

std::string RoiInfoDialog::comments() const { return comments_->text().toStdString(); }

}  // namespace vantrel
