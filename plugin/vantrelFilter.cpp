#include "plugin/vantrelFilter.h"

namespace vantrel {

void vantrelFilter::initPlugin() {}

long vantrelFilter::filterImage(std::string_view /*menuName*/) {
  // The new controller exists before the old one goes.
  myController = GUIcontroller::initWithFilter(*this);
  return 0;
}

}  // namespace vantrel
