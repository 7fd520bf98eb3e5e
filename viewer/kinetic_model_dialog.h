#pragma once

// Tools > Kinetic model: the choices of `vantrel pk SERIES` (model, AIF from an ROI of the
// window or a population curve, T10, r1 or agent), the fitted parameters per curve, the
// curves with their fits, and a parameter map drawn over the images with its colour bar.
// Showing a map is an undoable step; the image data are never changed.

#include <QDialog>
#include <QPointer>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "results/pk_series.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPainter;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace vantrel {

class ImageCanvas;
class ViewerWindow;

/// One parameter's map over its slice location's images, in colour from lo to hi.
struct ParameterMapOverlay {
  QString key;
  double sliceLocation = 0.0;
  int width = 0, height = 0;
  std::vector<float> values;
  double lo = 0.0, hi = 1.0;
  std::size_t gridImage = 0;  // the image whose grid the map is on
  std::vector<int> families;  // the ROI families fitted there (as their ROIs hold them), whose copies it follows
};

class KineticModelDialog : public QDialog {
  Q_OBJECT

 public:
  explicit KineticModelDialog(ViewerWindow& window);
  ~KineticModelDialog() override;

  QComboBox* modelBox() const { return model_; }
  /// "Population: Parker", "Population: Georgiou", then "ROI: NAME" for each ROI family, named
  /// as the curves and the ROI list name it ("NAME (2)" where families share a name).
  QComboBox* aifBox() const { return aif_; }
  QDoubleSpinBox* t10Box() const { return t10_; }
  QDoubleSpinBox* aifT10Box() const { return aifT10_; }
  /// "r1 value" or an agent of the table.
  QComboBox* relaxivityBox() const { return relaxivity_; }
  QDoubleSpinBox* r1Box() const { return r1_; }
  QSpinBox* baselineBox() const { return baseline_; }
  QDoubleSpinBox* hematocritBox() const { return hematocrit_; }
  QCheckBox* mapsBox() const { return maps_; }
  /// The map shown: "None" or a parameter's key.
  QComboBox* mapChoice() const { return mapChoice_; }
  QTableWidget* table() const { return table_; }
  QLabel* picture() const { return picture_; }
  QPushButton* fitButton() const { return fit_; }

  /// Reads the window's ROIs anew into the AIF choices.
  void refreshChoices();
  /// Fits with the choices; fills the table and the picture and, with maps, shows the
  /// first parameter's map (one undoable step). Refused, saying why, when it cannot.
  Status fit();
  /// The overlay shown now; none without one.
  const ParameterMapOverlay* overlay() const { return overlay_.get(); }
  /// Shows `overlay` (none: no map); for the undo steps.
  void showOverlay(std::shared_ptr<const ParameterMapOverlay> overlay);
  /// Shows the map of `key` of the last fit as one undoable step; "None" hides it.
  void chooseMap(const QString& key);

 private:
  PkSeriesOptions options() const;
  void paintOverlay(QPainter& p, const QRectF& target, const SeriesImage& image) const;

  ViewerWindow& window_;
  QPointer<ImageCanvas> canvas_;
  QComboBox *model_, *aif_, *relaxivity_, *mapChoice_;
  QDoubleSpinBox *t10_, *aifT10_, *r1_, *hematocrit_;
  QSpinBox* baseline_;
  QCheckBox* maps_;
  QTableWidget* table_;
  QLabel* picture_;
  QPushButton* fit_;
  std::optional<PkSeriesResult> last_;
  std::shared_ptr<const ParameterMapOverlay> overlay_;
  bool choosing_ = false;
};

}  // namespace vantrel
