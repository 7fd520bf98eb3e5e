#pragma once

// DICOM values as people read them, for the windows that show them.

#include <QString>

namespace vantrel {

/// A DICOM date (DA, YYYYMMDD) as YYYY-MM-DD when it is one, else as stored; a range
/// "YYYYMMDD-YYYYMMDD" likewise on both sides.
QString dicomDate(const QString& stored);

/// A person's name (PN, "Family^Given^Middle") with spaces between its components.
QString personName(const QString& stored);

}  // namespace vantrel
