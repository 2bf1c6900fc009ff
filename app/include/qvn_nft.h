#ifndef QVN_NFT_H
#define QVN_NFT_H

#include <cstdint>
#include <string>
#include <vector>

namespace cv {
class Mat;
class RNG;
template <typename T> class Scalar_;
typedef Scalar_<double> Scalar;
}  // namespace cv

// The drawing routines an image is built from.
typedef enum {
  QVN_ART_KIND_LINE = 1,
  QVN_ART_KIND_ARROWED_LINE = 2,
  QVN_ART_KIND_RECTANGLE = 3,
  QVN_ART_KIND_MARKER = 4,
  QVN_ART_KIND_CIRCLE = 5,
  QVN_ART_KIND_ELLIPSE = 6,
  QVN_ART_KIND_LAST = 7
} art_kind;

// Draws the small random-art PNG images (KGM images) whose bytes key a chat's
// derivations. Peers exchange the image files, never a way to redraw them, so
// only the sizes, kinds and ranges matter, not the exact pixels. Keeps no state
// between calls: build one on the stack per operation. Never throws.
class QvnNFT {
 public:
  QvnNFT();
  ~QvnNFT();

  // Writes one image of 12 to 15 by 12 to 15 pixels (8-bit BGR) to `path` as
  // PNG. Returns true only when the file was written; on false a level-1 line
  // has been logged and a file that did not exist at `path` before is not left
  // behind.
  [[nodiscard]] bool createNft(std::string path);

  // Writes a batch of n images, n drawn in [min, max) (exactly min when
  // min == max), named `path` + "_" + i + ".png" for i = 1..n.
  // On success returns true and appends each file name followed by ";" to
  // `nftBunch`, in batch order (text already in `nftBunch` stays in front).
  // Returns false when any image of the batch could not be written, or when
  // min < 1 or max < min: then `nftBunch` is left exactly as it was, no image
  // written by this batch is left behind, and a level-1 line has been logged. The
  // caller must treat false as a failed batch and send nothing.
  [[nodiscard]] bool createNftBunch(std::string& nftBunch, std::string path, int32_t min, int32_t max);

  // `count` numbers drawn uniformly from [min, max], both inclusive, repeats
  // possible, in draw order. Empty when count is 0 or min > max.
  std::vector<uint32_t> pickNftsFromRange(uint32_t min, uint32_t max, uint64_t count);

  // Does nothing; always 0.
  uint32_t deleteNft(std::string filePath);

 private:
  cv::Scalar randomColor(cv::RNG& rng);
  int32_t drawingLines(cv::Mat& image, cv::RNG rng);
  int32_t drawingArrowedLines(cv::Mat& image, cv::RNG rng);
  int32_t drawingRectangles(cv::Mat& image, cv::RNG rng);
  int32_t drawingMarkers(cv::Mat& image, cv::RNG rng);
  int32_t drawingCircles(cv::Mat& image, cv::RNG rng);
  int32_t drawingEllipses(cv::Mat& image, cv::RNG rng);
  uint32_t getRandArt();

  const double minNftDim;
  const double maxNftDim;
  const double minArtifacts;
  const double maxArtifacts;
  const double minArts;
  const double maxArts;
  const double minRadius;
  const double maxRadius;
  const double minAxis;
  const double maxAxis;
  const double minAngle;
  const double maxAngle;
};

#endif  // QVN_NFT_H
