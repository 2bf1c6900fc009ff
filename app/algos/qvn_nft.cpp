/*
 * Generates small random PNG images of coloured lines, arrows, rectangles, markers, circles and
 * ellipses, one at a time or in numbered batches, and draws random picks from a range. createNft
 * seeds an OpenCV generator from libsodium and draws the canvas size and the number of drawing
 * routines. getRandArt then chooses each routine, and imwrite writes the result; a file the call
 * created is removed if writing fails. createNftBunch runs createNft for each numbered name and
 * reports the names joined by ';', deleting the whole batch on any failure. The bounds set in the
 * constructor limit every random draw.
 */
#include "qvn_nft.h"

#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <system_error>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "qvn_logging.h"

namespace {

// These images key a chat's derivations, so their generators start from the
// system's cryptographic source rather than a clock.
bool seededGenerator(cv::RNG& rng) {
  // sodium_init can be called repeatedly; a negative result means libsodium is unusable, and no
  // image is made.
  if (sodium_init() < 0) return false;
  uint64_t seed = 0;
  randombytes_buf(&seed, sizeof seed);
  // cv::RNG keeps 64 bits of state, so the whole random seed is used.
  rng = cv::RNG(seed);
  return true;
}

// x takes its range from the rows and y from the columns; the images are
// nearly square, so every point still lands inside.
int drawPointX(const cv::Mat& image, cv::RNG& rng) {
  // uniform on doubles returns values in [a, b). With 12 rows the bounds are ceil(0.6) = 1 and
  // ceil(11.4) = 12, so truncation gives x from 1 to 11.
  return static_cast<int>(rng.uniform(std::ceil(image.rows * 0.05), std::ceil(image.rows * 0.95)));
}

// Same 5% and 95% bounds, taken from the columns.
int drawPointY(const cv::Mat& image, cv::RNG& rng) {
  return static_cast<int>(rng.uniform(std::ceil(image.cols * 0.05), std::ceil(image.cols * 0.95)));
}

// The first draw would only choose a filled figure (-1), which [1, 5) never
// yields; it is still made so that every figure consumes the same draws.
int drawOutlineThickness(cv::RNG& rng) {
  int filled = rng.uniform(1, 5);
  int thickness = rng.uniform(1, 5);
  return filled == -1 ? cv::FILLED : thickness;
}

// The error_code overload does not throw; a failed check reads as "not a regular file".
bool isRegularFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Failures are ignored, so cleanup never throws.
void removeFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

// The upper bounds are exclusive in cv::RNG::uniform. Canvases get 12 to 15 pixels per side, a
// picture runs 5 to 19 routines, each routine draws 20 to 49 figures, and radii run from 5 to 49.
QvnNFT::QvnNFT()
    : minNftDim(12),
      maxNftDim(16),
      minArtifacts(20),
      maxArtifacts(50),
      minArts(5),
      maxArts(20),
      minRadius(5),
      maxRadius(50),
      minAxis(5),
      maxAxis(150),
      minAngle(1),
      maxAngle(360) {}

QvnNFT::~QvnNFT() {}

bool QvnNFT::createNft(std::string path) {
  // Recorded before drawing so cleanup removes only a file this call created, never one that was
  // already there.
  const bool existedBefore = isRegularFile(path);
  bool written = false;
  try {
    cv::RNG rng;
    if (seededGenerator(rng)) {
      int height = static_cast<int>(rng.uniform(minNftDim, maxNftDim));
      int width = static_cast<int>(rng.uniform(minNftDim, maxNftDim));
      int routines = static_cast<int>(rng.uniform(minArts, maxArts));
      cv::Mat image(height, width, CV_8UC3, cv::Scalar::all(0));
      for (int i = 0; i < routines; ++i) {
        // Each routine draws figures of a single kind; a kind with no case draws nothing.
        switch (getRandArt()) {
          case QVN_ART_KIND_LINE: drawingLines(image, rng); break;
          case QVN_ART_KIND_ARROWED_LINE: drawingArrowedLines(image, rng); break;
          case QVN_ART_KIND_RECTANGLE: drawingRectangles(image, rng); break;
          case QVN_ART_KIND_MARKER: drawingMarkers(image, rng); break;
          case QVN_ART_KIND_CIRCLE: drawingCircles(image, rng); break;
          case QVN_ART_KIND_ELLIPSE: drawingEllipses(image, rng); break;
          default: break;
        }
      }
      // imwrite chooses the format from the path's extension and may throw, which the catch turns
      // into a failure.
      written = cv::imwrite(path, image);
    }
  } catch (const std::exception& e) {
    QVN_LOG(QVN_LOG_ERROR, "NFT drawing failed: %s", e.what());
    written = false;
  }
  if (!written) {
    QVN_LOG(QVN_LOG_ERROR, "Unable to write NFT %s", path.c_str());
    // A half-written PNG must not pass for a key image later.
    if (!existedBefore && isRegularFile(path)) removeFile(path);
  }
  return written;
}

bool QvnNFT::createNftBunch(std::string& nftBunch, std::string path, int32_t min, int32_t max) {
  // min must be at least 1 and no greater than max; the count is then drawn from [min, max).
  if (min < 1 || max < min) {
    QVN_LOG(QVN_LOG_ERROR, "Invalid NFT batch size [%d, %d)", min, max);
    return false;
  }
  cv::RNG rng;
  if (!seededGenerator(rng)) {
    QVN_LOG(QVN_LOG_ERROR, "Unable to create NFT batch %s", path.c_str());
    return false;
  }
  const int count = rng.uniform(min, max);

  std::string batch;
  std::vector<std::string> written;
  for (int i = 1; i <= count; ++i) {
    // Names run path_1.png to path_count.png, with count itself included.
    std::string fileName = path + "_" + std::to_string(i) + ".png";
    if (!createNft(fileName)) {
      // A partial batch would give the peer fewer images than the recipes
      // may name, so none of it is kept.
      for (const std::string& done : written) removeFile(done);
      QVN_LOG(QVN_LOG_ERROR, "Unable to create NFT batch %s", path.c_str());
      return false;
    }
    written.push_back(fileName);
    batch += fileName + ";";
    QVN_LOG(QVN_LOG_INFORMATION, "Created NFT %s", fileName.c_str());
  }
  // Appended, not assigned, so names already in nftBunch are kept, and nothing is added unless the
  // whole batch succeeded.
  nftBunch += batch;
  return true;
}

// Returns count picks in [min, max], both inclusive, each drawn independently, so repeats can
// occur. An inverted range gives an empty vector. For min 1 and max 10, span is 10,
// randombytes_uniform(10) gives 0 to 9, and the picks run from 1 to 10.
std::vector<uint32_t> QvnNFT::pickNftsFromRange(uint32_t min, uint32_t max, uint64_t count) {
  std::vector<uint32_t> picks;
  if (min > max) return picks;
  // The picks choose which images key a recipe, so they come from the
  // cryptographic source as well.
  const uint64_t span = static_cast<uint64_t>(max) - min + 1;
  for (uint64_t i = 0; i < count; ++i) {
    // span is computed in 64 bits so that min 0 and max UINT32_MAX give 2^32 instead of wrapping
    // to 0. Only that case exceeds UINT32_MAX, and then any 32-bit value fits, so the unbounded
    // draw is used.
    uint32_t offset = span > UINT32_MAX ? randombytes_random()
                                        : randombytes_uniform(static_cast<uint32_t>(span));
    picks.push_back(min + offset);
  }
  return picks;
}

uint32_t QvnNFT::deleteNft(std::string filePath) {
  (void)filePath;
  return 0;
}

cv::Scalar QvnNFT::randomColor(cv::RNG& rng) {
  // One 32-bit draw supplies three channels from its three low bytes, lowest byte first; the
  // fourth channel is 0.
  uint32_t u = rng.next();
  return cv::Scalar(u % 256, (u / 256) % 256, (u / 65536) % 256, 0);
}

int32_t QvnNFT::drawingLines(cv::Mat& image, cv::RNG rng) {
  int figures = static_cast<int>(rng.uniform(minArtifacts, maxArtifacts));
  for (int i = 0; i < figures; ++i) {
    cv::Point pt1, pt2;
    pt1.x = drawPointX(image, rng);
    pt1.y = drawPointY(image, rng);
    pt2.x = drawPointX(image, rng);
    pt2.y = drawPointY(image, rng);
    // Line thickness runs from 1 to 9 pixels.
    int thickness = rng.uniform(1, 10);
    cv::Scalar colour = randomColor(rng);
    cv::line(image, pt1, pt2, colour, thickness, cv::LINE_AA, 0);
  }
  return 0;
}

int32_t QvnNFT::drawingArrowedLines(cv::Mat& image, cv::RNG rng) {
  int figures = static_cast<int>(rng.uniform(minArtifacts, maxArtifacts));
  for (int i = 0; i < figures; ++i) {
    cv::Point pt1, pt2;
    pt1.x = drawPointX(image, rng);
    pt1.y = drawPointY(image, rng);
    pt2.x = drawPointX(image, rng);
    pt2.y = drawPointY(image, rng);
    int thickness = rng.uniform(1, 10);
    cv::Scalar colour = randomColor(rng);
    // The last argument makes the arrow tip a tenth of the line's length.
    cv::arrowedLine(image, pt1, pt2, colour, thickness, cv::LINE_AA, 0, 0.1);
  }
  return 0;
}

int32_t QvnNFT::drawingRectangles(cv::Mat& image, cv::RNG rng) {
  int figures = static_cast<int>(rng.uniform(minArtifacts, maxArtifacts));
  for (int i = 0; i < figures; ++i) {
    cv::Point pt1, pt2;
    pt1.x = drawPointX(image, rng);
    pt1.y = drawPointY(image, rng);
    pt2.x = drawPointX(image, rng);
    pt2.y = drawPointY(image, rng);
    int thickness = drawOutlineThickness(rng);
    cv::Scalar colour = randomColor(rng);
    cv::rectangle(image, pt1, pt2, colour, thickness, cv::LINE_AA, 0);
  }
  return 0;
}

int32_t QvnNFT::drawingMarkers(cv::Mat& image, cv::RNG rng) {
  int figures = static_cast<int>(rng.uniform(minArtifacts, maxArtifacts));
  for (int i = 0; i < figures; ++i) {
    cv::Point pt1, pt2;
    pt1.x = drawPointX(image, rng);
    pt1.y = drawPointY(image, rng);
    // Drawn but unused, so a marker consumes the same draws as a rectangle.
    pt2.x = drawPointX(image, rng);
    pt2.y = drawPointY(image, rng);
    int thickness = drawOutlineThickness(rng);
    // Marker type runs from 0 to 5, and 20 is the marker size in pixels.
    int markerType = rng.uniform(0, 6);
    cv::Scalar colour = randomColor(rng);
    cv::drawMarker(image, pt1, colour, markerType, 20, thickness, cv::LINE_AA);
  }
  return 0;
}

int32_t QvnNFT::drawingCircles(cv::Mat& image, cv::RNG rng) {
  int figures = static_cast<int>(rng.uniform(minArtifacts, maxArtifacts));
  for (int i = 0; i < figures; ++i) {
    cv::Point centre;
    centre.x = drawPointX(image, rng);
    centre.y = drawPointY(image, rng);
    int radius = static_cast<int>(rng.uniform(minRadius, maxRadius));
    int thickness = drawOutlineThickness(rng);
    cv::Scalar colour = randomColor(rng);
    cv::circle(image, centre, radius, colour, thickness, cv::LINE_AA, 0);
  }
  return 0;
}

int32_t QvnNFT::drawingEllipses(cv::Mat& image, cv::RNG rng) {
  int figures = static_cast<int>(rng.uniform(minArtifacts, maxArtifacts));
  for (int i = 0; i < figures; ++i) {
    cv::Point centre;
    centre.x = drawPointX(image, rng);
    centre.y = drawPointY(image, rng);
    // Axes run from 5 to 149; the second axis is passed as the width and the first as the height.
    int firstAxis = static_cast<int>(rng.uniform(minAxis, maxAxis));
    int secondAxis = static_cast<int>(rng.uniform(minAxis, maxAxis));
    int thickness = drawOutlineThickness(rng);
    cv::Scalar colour = randomColor(rng);
    double startAngle = rng.uniform(minAngle, maxAngle);
    double rotation = rng.uniform(minAngle, maxAngle);
    // The arc runs from startAngle to 360 degrees, and the ellipse is rotated by rotation; both
    // angles are drawn starting at 1.
    cv::ellipse(image, centre, cv::Size(secondAxis, firstAxis), rotation, startAngle, 360, colour, thickness,
                cv::LINE_AA, 0);
  }
  return 0;
}

uint32_t QvnNFT::getRandArt() {
  // randombytes_uniform(6) + 1 gives 1 to 6, capped at QVN_ART_KIND_LAST.
  return std::min<uint32_t>(randombytes_uniform(6) + 1, QVN_ART_KIND_LAST);
}
