#pragma once

// The doubtful copies of a viewer: motion-corrected copies whose match cannot be
// trusted, one line each, so that a user can go through them and check each by eye.

#include <QListWidget>
#include <vector>

#include "host/viewer_controller.h"

namespace vantrel {

/// A doubtful copy and the image it is on.
struct DoubtfulCopy {
  std::size_t image = 0;
  RoiPtr roi;
};

/// Every copy of the viewer whose match is doubtful, in image and list order.
std::vector<DoubtfulCopy> doubtfulCopies(const ViewerController& viewer);

class DoubtfulList : public QListWidget {
  Q_OBJECT

 public:
  explicit DoubtfulList(QWidget* parent = nullptr);
  /// Lists the viewer's doubtful copies again (none for no viewer).
  void refresh(const ViewerController* viewer);
  const std::vector<DoubtfulCopy>& copies() const { return copies_; }

 signals:
  /// The user clicked a line (or pressed Enter on it).
  void chosen(const DoubtfulCopy& copy);

 private:
  std::vector<DoubtfulCopy> copies_;
};

}  // namespace vantrel
