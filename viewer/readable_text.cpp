/*
 * Rewrites stored DICOM dates and caret-separated names as display text, passing unrecognised
 * dates through unchanged.
 */
#include "viewer/readable_text.h"

#include <QRegularExpression>
#include <QStringList>

namespace vantrel {

QString dicomDate(const QString& stored) {
  static const QRegularExpression date(QStringLiteral("^(\\d{4})(\\d{2})(\\d{2})$"));
  // Each half of a range has no dash, so the recursion ends there; a leading dash leaves the text
  // as stored.
  if (const qsizetype dash = stored.indexOf(QLatin1Char('-')); dash > 0 && stored.count(QLatin1Char('-')) == 1)
    return dicomDate(stored.left(dash)) + QStringLiteral(" – ") + dicomDate(stored.mid(dash + 1));
  const QRegularExpressionMatch m = date.match(stored);
  return m.hasMatch() ? QStringLiteral("%1-%2-%3").arg(m.captured(1), m.captured(2), m.captured(3)) : stored;
}

QString personName(const QString& stored) {
  QStringList parts = stored.split(QLatin1Char('^'));
  for (QString& part : parts) part = part.trimmed();
  // Empty components would leave doubled spaces: "A^^B" gives "A B".
  parts.removeAll(QString());
  return parts.join(QLatin1Char(' '));
}

}  // namespace vantrel
