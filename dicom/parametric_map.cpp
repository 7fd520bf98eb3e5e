/*
 * Turns fitted parameter values into one DICOM Parametric Map and returns it as the bytes of a
 * file in memory; nothing is written to disk here. The frames are checked against the first
 * frame's grid before a DCMTK map object is created. Functional groups valid for the whole map are
 * added once, then each frame brings its position, its place in the stack and its source images.
 * The finished object is written to a data set and encoded into a buffer. The first step that is
 * refused or reported as failed ends the call with an Error, so no partial map is returned.
 */
#include "dicom/parametric_map.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmfg/fgderimg.h>
#include <dcmtk/dcmfg/fgfracon.h>
#include <dcmtk/dcmfg/fgframeanatomy.h>
#include <dcmtk/dcmfg/fgframevoilut.h>
#include <dcmtk/dcmfg/fgparametricmapframetype.h>
#include <dcmtk/dcmfg/fgpixeltransform.h>
#include <dcmtk/dcmfg/fgpixmsr.h>
#include <dcmtk/dcmfg/fgplanor.h>
#include <dcmtk/dcmfg/fgplanpo.h>
#include <dcmtk/dcmfg/fgrealworldvaluemapping.h>
#include <dcmtk/dcmiod/iodreferences.h>
#include <dcmtk/dcmpmap/dpmparametricmapiod.h>
#include <dcmtk/oflog/oflog.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>

#include "dicom/output.h"

namespace vantrel {

namespace {

// Returns a temporary string: callers may pass its c_str() straight into a call, since it lives
// until that full expression ends, but must not keep the pointer.
std::string ds(double v) { return dicom::decimalString(v); }

// Joins the step's name and DCMTK's condition text into the Error. With DCMTK's log turned off,
// this text is what tells the caller which step went wrong.
Error failed(const std::string& what, const OFCondition& c) {
  return refused("parametric map: " + what + ": " + std::string(c.text()));
}

// The frame's place in the patient: Image Position of its grid image, else its origin
// and slice location on an axial plane.
std::array<double, 3> positionOf(const SeriesImage& grid) {
  if (grid.info().position) return *grid.info().position;
  return {grid.originX(), grid.originY(), grid.sliceLocation()};
}

// Without a stored orientation the rows run along +x and the columns along +y, the same axial
// plane that positionOf falls back to. The two defaults have to agree, or frames would be placed
// off their plane.
std::array<double, 6> orientationOf(const SeriesImage& grid) {
  return grid.info().orientation.value_or(std::array<double, 6>{1, 0, 0, 0, 1, 0});
}

}  // namespace

std::string newParametricMapSeriesUid() { return dicom::newUid(); }

Result<std::string> writeParametricMap(const std::vector<ParametricMapFrame>& frames, const ParametricMapInfo& info) {
  // DCMTK's own log would print on stderr what the returned conditions say.
  static std::once_flag quiet;
  // The log setting is process-wide, so the first map written also silences DCMTK logging for
  // other code in the program; call_once keeps concurrent first calls from configuring it
  // together.
  std::call_once(quiet, [] { OFLog::configure(OFLogger::OFF_LOG_LEVEL); });
  // The first grid is tested here because it is dereferenced on the next line; the loop below
  // tests the others.
  if (frames.empty() || !frames.front().grid) return refused("parametric map: no frame");
  const SeriesImage& first = *frames.front().grid;
  for (const ParametricMapFrame& f : frames) {
    if (!f.grid || f.grid->pwidth() != first.pwidth() || f.grid->pheight() != first.pheight() ||
        f.values.size() != static_cast<std::size_t>(first.pwidth()) * first.pheight())
      return refused("parametric map: the slice locations' grids differ in size; a map holds frames of one size");
  }
  // Rows and Columns are 16-bit in DICOM, and the casts to Uint16 below would wrap silently: 65536
  // would become 0.
  if (first.pwidth() > 65535 || first.pheight() > 65535)
    return refused("parametric map: more than 65535 rows or columns");

  IODEnhGeneralEquipmentModule::EquipmentInfo equipment("vantrel", "vantrel pk", "1", VANTREL_VERSION_TEXT);
  ContentIdentificationMacro* content = nullptr;
  // Content Label is a code string: at most 16 characters of capitals, digits, spaces and
  // underscores. "Ktrans_per_min" has 14, so nothing is cut and it becomes "KTRANS PER MIN". The
  // same text serves as LUT Label, which also allows 16 characters.
  std::string label = info.key.substr(0, 16);
  std::replace(label.begin(), label.end(), '_', ' ');
  std::transform(label.begin(), label.end(), label.begin(), [](unsigned char c) { return std::toupper(c); });
  if (OFCondition c = ContentIdentificationMacro::create(std::to_string(info.instanceNumber).c_str(), label.c_str(),
                                                         info.description.c_str(), "", content);
      c.bad())
    return failed("content identification", c);
  // create() hands back a raw pointer; owning it from here on frees it on each of the returns
  // below.
  std::unique_ptr<ContentIdentificationMacro> contentOwner(content);
  // The pixel module chosen as template argument fixes the sample type to 32-bit float, which is
  // why the frames are later fetched as Frames<Float32>. Height goes before width, as rows before
  // columns.
  auto made = DPMParametricMapIOD::create<IODFloatingPointImagePixelModule>(
      "MR", "900", std::to_string(info.instanceNumber).c_str(), static_cast<Uint16>(first.pheight()),
      static_cast<Uint16>(first.pwidth()), equipment, *content, "VOLUME", "NONE", DPMTypes::CQ_RESEARCH);
  // The result is a variant holding either a condition or the map; OFget gives null for the
  // alternative it does not hold.
  if (OFCondition* c = OFget<OFCondition>(&made)) return failed("create", *c);
  DPMParametricMapIOD& map = *OFget<DPMParametricMapIOD>(&made);

  const ImageInfo& source = first.info();
  // Kept in a variable because the references added after the frame loop need the same study UID;
  // generating a second one there would not match the object.
  const std::string study = source.studyUid.empty() ? dicom::newUid() : source.studyUid;
  map.getStudy().setStudyInstanceUID(study.c_str());
  // With an empty seriesUid each call makes a series of its own, so maps meant to share one must
  // be given the same UID by the caller.
  map.getSeries().setSeriesInstanceUID(info.seriesUid.empty() ? dicom::newUid().c_str() : info.seriesUid.c_str());
  map.getSeries().setSeriesDescription("vantrel pk maps");
  map.getFrameOfReference().setFrameOfReferenceUID(
      source.frameOfReferenceUid.empty() ? dicom::newUid().c_str() : source.frameOfReferenceUid.c_str());
  map.getSOPCommon().setSOPInstanceUID(dicom::newUid().c_str());
  map.setRecognizableVisualFeatures(DPMTypes::RVF_NO);
  // Made now: the content's date and time are the writing's.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[16], time[16];
  std::strftime(date, sizeof date, "%Y%m%d", &local);
  std::strftime(time, sizeof time, "%H%M%S", &local);
  map.getIODMultiFrameFGModule().setContentDate(date);
  map.getIODMultiFrameFGModule().setContentTime(time);

  // Shared: pixel measures, orientation, frame type, the mapping to the parameter.
  FGPixelMeasures measures;
  // Pixel Spacing lists the distance between rows first, then between columns, hence Y before X:
  // 0.5 vertically and 0.7 horizontally gives "0.5\0.7". Swapping them would distort maps with
  // non-square pixels.
  measures.setPixelSpacing((ds(first.pixelSpacingY()) + "\\" + ds(first.pixelSpacingX())).c_str());
  measures.setSliceThickness("1");
  if (OFCondition c = map.addForAllFrames(measures); c.bad()) return failed("pixel measures", c);
  const auto o = orientationOf(first);
  std::unique_ptr<FGPlaneOrientationPatient> orientation(FGPlaneOrientationPatient::createMinimal(
      ds(o[0]).c_str(), ds(o[1]).c_str(), ds(o[2]).c_str(), ds(o[3]).c_str(), ds(o[4]).c_str(), ds(o[5]).c_str()));
  if (!orientation) return refused("parametric map: no memory");
  if (OFCondition c = map.addForAllFrames(*orientation); c.bad()) return failed("orientation", c);
  FGParametricMapFrameType frameType;
  frameType.setFrameType("DERIVED\\PRIMARY\\VOLUME\\NONE");
  if (OFCondition c = map.addForAllFrames(frameType); c.bad()) return failed("frame type", c);
  FGFrameAnatomy anatomy;
  anatomy.setLaterality(FGFrameAnatomy::LATERALITY_UNPAIRED);
  anatomy.getAnatomy().getAnatomicRegion().set("38266002", "SCT", "Entire body");
  if (OFCondition c = map.addForAllFrames(anatomy); c.bad()) return failed("frame anatomy", c);
  FGPixelValueTransformation identity;
  identity.setFGType(FGPixelValueTransformation::E_PixelValTrans_Identity);
  if (OFCondition c = map.addForAllFrames(identity); c.bad()) return failed("pixel value transformation", c);

  // The window spans the finite values of all frames together, so every frame is shown on one
  // scale. NaN pixels, where there is no fit, are left out; they would otherwise spoil the range.
  double lo = INFINITY, hi = -INFINITY;
  for (const ParametricMapFrame& f : frames)
    for (const float v : f.values)
      if (std::isfinite(v)) lo = std::min<double>(lo, v), hi = std::max<double>(hi, v);
  // True only when no finite value was found and lo is still +infinity and hi -infinity; the
  // window then centres on 0.
  if (!(lo <= hi)) lo = 0.0, hi = 0.0;
  FGFrameVOILUT voi;
  voi.setWindowCenter(ds((lo + hi) / 2).c_str());
  // The lower limit keeps the width above zero for a constant map: if all values are 0.3, the
  // centre is 0.3 and the width 1e-6.
  voi.setWindowWidth(ds(std::max(hi - lo, 1e-6)).c_str());
  voi.setVOILUTFunction("LINEAR_EXACT");  // a width below 1 is only LINEAR_EXACT's
  if (OFCondition c = map.addForAllFrames(voi); c.bad()) return failed("window", c);

  FGRealWorldValueMapping rwvm;
  auto* item = new FGRealWorldValueMapping::RWVMItem();
  // Slope 1 and intercept 0 mean that the stored float already is the parameter's value in the
  // unit set below. Scaling the pixels would require changing these too.
  item->setRealWorldValueSlope(1.0);
  item->setRealWorldValueIntercept(0.0);
  // The mapped range is at least -1e9 to 1e9 and widens only for values beyond it: data from 0 to
  // 2 keeps both limits, while a maximum of 3e9 moves the upper one to 3e9.
  item->setDoubleFloatRealWorldValueFirstValueMapped(std::min(lo, -1e9));
  item->setDoubleFloatRealWorldValueLastValueMapped(std::max(hi, 1e9));
  // LUT Explanation holds at most 64 characters, so a longer description is cut.
  item->setLUTExplanation(info.description.substr(0, 64).c_str());
  item->setLUTLabel(label.c_str());
  item->getMeasurementUnitsCode().set(info.unit.c_str(), "UCUM", info.unitMeaning.c_str());
  rwvm.getRealWorldValueMapping().push_back(item);
  if (OFCondition c = map.addForAllFrames(rwvm); c.bad()) return failed("real world value mapping", c);

  // Frames indexed by their place in one stack of slice locations.
  const std::string dimensions = dicom::newUid();
  // The order of these two calls defines the dimensions: Stack ID is index 0 and the position is
  // index 1. The setDimensionIndexValues calls in the frame loop rely on that order.
  map.getIODMultiframeDimensionModule().addDimensionIndex(DCM_StackID, dimensions.c_str(), DCM_FrameContentSequence,
                                                          "Stack ID");
  map.getIODMultiframeDimensionModule().addDimensionIndex(DCM_InStackPositionNumber, dimensions.c_str(),
                                                          DCM_FrameContentSequence, "In-Stack Position Number");
  auto framesOf = map.getFrames();
  // Points into framesOf, which therefore has to outlive the frame loop.
  auto* floats = OFget<DPMParametricMapIOD::Frames<Float32>>(&framesOf);
  if (!floats) return refused("parametric map: no float frames");
  IODReferences references;
  CodeSequenceMacro derivation("113076", "DCM", "Segmentation");  // replaced below
  derivation.set("110816", "DCM", "Time Course of Signal");
  CodeSequenceMacro purpose("121322", "DCM", "Source image for image processing operation");
  // The order of `frames` becomes the stack order; nothing is sorted here, so the caller has to
  // pass the slice locations in the order wanted.
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const ParametricMapFrame& f = frames[k];
    const auto p = positionOf(*f.grid);
    std::unique_ptr<FGPlanePosPatient> position(
        FGPlanePosPatient::createMinimal(ds(p[0]).c_str(), ds(p[1]).c_str(), ds(p[2]).c_str()));
    FGFrameContent frameContent;
    frameContent.setStackID("1");
    frameContent.setInStackPositionNumber(static_cast<Uint32>(k + 1));
    // The arguments are the value, then the dimension's index. The third frame (k = 2) gets
    // position 3 and the index values 1 and 3, counted from 1.
    frameContent.setDimensionIndexValues(1, 0);
    frameContent.setDimensionIndexValues(static_cast<Uint32>(k + 1), 1);
    OFVector<ImageSOPInstanceReferenceMacro> derived;
    for (const SeriesImage* s : f.sources) {
      // A reference needs both UIDs, so a source lacking either is passed over rather than failing
      // the map. The source pointers themselves must not be null.
      if (s->info().sopInstanceUid.empty() || s->info().sopClassUid.empty()) continue;
      ImageSOPInstanceReferenceMacro ref;
      ref.setReferencedSOPClassUID(s->info().sopClassUid.c_str());
      ref.setReferencedSOPInstanceUID(s->info().sopInstanceUid.c_str());
      derived.push_back(ref);
      references.add(new IODImageReference("", s->info().studyUid.c_str(), s->info().seriesUid.c_str(),
                                           s->info().sopInstanceUid.c_str(), s->info().sopClassUid.c_str()));
    }
    std::unique_ptr<FGDerivationImage> derivationImage;
    // These are plain pointers; position, frameContent and derivationImage stay alive until
    // addFrame below has returned.
    OFVector<FGBase*> perFrame = {position.get(), &frameContent};
    // A frame with no usable source gets no Derivation Image group at all, rather than an empty
    // one.
    if (!derived.empty()) {
      derivationImage.reset(
          FGDerivationImage::createMinimal(derived, "tracer-kinetic model fitted to each pixel", derivation, purpose));
      if (derivationImage) perFrame.push_back(derivationImage.get());
    }
    // The caller's frames are const, while this copy gives addFrame a writable buffer.
    std::vector<float> values = f.values;
    if (OFCondition c = floats->addFrame(values.data(), values.size(), perFrame); c.bad())
      return failed("frame " + std::to_string(k + 1), c);
  }
  // The map's own study UID is passed so that sources of the same study can be told apart from
  // those of other studies.
  if (!references.get().empty()) map.getIODCommonInstanceReferenceModule().addReferences(references, study.c_str());

  DcmFileFormat file;
  if (OFCondition c = map.write(*file.getDataset()); c.bad()) return failed("write", c);
  // Has to follow map.write, which fills the data set; set earlier, the label could be overwritten
  // by it.
  file.getDataset()->putAndInsertString(DCM_ContentLabel, label.c_str());
  // The file's bytes, explicit VR little endian.
  if (OFCondition c = file.validateMetaInfo(EXS_LittleEndianExplicit); c.bad()) return failed("meta header", c);
  file.transferInit();
  // The buffer stream cannot grow, so the space is reserved up front, with 1024 bytes to spare
  // beyond the calculated length. The unused tail is cut off after encoding.
  const Uint32 length = file.calcElementLength(EXS_LittleEndianExplicit, EET_ExplicitLength) + 1024;
  std::string bytes(length, '\0');
  // The stream writes straight into the string's storage, so `bytes` must not be resized or moved
  // before the flush below.
  DcmOutputBufferStream stream(bytes.data(), bytes.size());
  const OFCondition c = file.write(stream, EXS_LittleEndianExplicit, EET_ExplicitLength, nullptr);
  // Ends the transfer begun by transferInit before the condition is looked at, so that a failed
  // write is closed too.
  file.transferEnd();
  if (c.bad()) return failed("encode", c);
  void* buffer = nullptr;
  offile_off_t written = 0;
  // Only the count is used: the data already lie in `bytes`, and `buffer` just receives the
  // pointer the call wants to return.
  stream.flushBuffer(buffer, written);
  bytes.resize(static_cast<std::size_t>(written));
  return bytes;
}

}  // namespace vantrel
