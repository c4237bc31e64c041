// Walks the grammar of Java's object serialization protocol without building any objects.
#include "jks_serialization.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace credentials {
namespace {

enum : uint8_t {
  kNull = 0x70,
  kReference = 0x71,
  kClassDesc = 0x72,
  kObject = 0x73,
  kString = 0x74,
  kArray = 0x75,
  kClass = 0x76,
  kBlockData = 0x77,
  kEndBlockData = 0x78,
  kReset = 0x79,
  kBlockDataLong = 0x7A,
  kLongString = 0x7C,
  kProxyClassDesc = 0x7D,
  kEnum = 0x7E,
};
enum : uint8_t { kWriteMethod = 0x01, kSerializable = 0x02, kExternalizable = 0x04, kBlockDataMode = 0x08 };
constexpr uint32_t kBaseHandle = 0x7E0000;
constexpr int kMaxDepth = 64;

struct ClassDesc {
  uint8_t flags = 0;
  std::string fieldTypes;  // one type code per field: B C D F I J S Z, or L / [ for objects
  int super = -1;          // index into the walker's class table, -1 for none
  char arrayElement = 0;   // type code of an array class's elements
};

class Walker {
 public:
  explicit Walker(std::string_view data) : data_(data) {}

  bool stream() {
    return take(2) == "\xAC\xED" && take(2) == std::string_view("\x00\x05", 2) && content(0) && ok_;
  }
  size_t position() const { return pos_; }

 private:
  std::string_view take(size_t n) {
    if (!ok_ || n > data_.size() - pos_) {
      ok_ = false;
      return {};
    }
    std::string_view out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  uint64_t number(size_t n) {
    uint64_t value = 0;
    for (char c : take(n)) value = value << 8 | static_cast<uint8_t>(c);
    return value;
  }
  uint8_t peek() { return pos_ < data_.size() ? static_cast<uint8_t>(data_[pos_]) : (ok_ = false, 0); }
  bool skip(uint64_t n) { return n <= data_.size() - pos_ ? (pos_ += n, true) : (ok_ = false); }
  bool utf() { return skip(number(2)); }

  // Every new object takes the next handle; only class descriptors need to be found again.
  void newHandle(int classIndex = -1) { handles_.push_back(classIndex); }

  bool content(int depth) {
    if (depth > kMaxDepth || !ok_) return false;
    uint8_t tag = static_cast<uint8_t>(number(1));
    switch (tag) {
      case kNull:
        return ok_;
      case kReference:
        return reference().has_value();
      case kObject: {
        int desc = -2;
        if (!classDesc(depth, desc)) return false;
        newHandle();
        return classData(desc, depth);
      }
      case kString:
        newHandle();
        return utf();
      case kLongString:
        newHandle();
        return skip(number(8));
      case kArray: {
        int desc = -2;
        if (!classDesc(depth, desc) || desc < 0) return false;
        newHandle();
        uint64_t count = number(4);
        char element = classes_[desc].arrayElement;
        if (element == 'L' || element == '[') {
          for (uint64_t i = 0; i < count && ok_; ++i) {
            if (!content(depth + 1)) return false;
          }
          return ok_;
        }
        uint64_t size = primitiveSize(element);
        return size != 0 && skip(count * size);
      }
      case kClass: {
        int desc = -2;
        if (!classDesc(depth, desc)) return false;
        newHandle();
        return ok_;
      }
      case kEnum: {
        int desc = -2;
        if (!classDesc(depth, desc)) return false;
        newHandle();
        return content(depth + 1);
      }
      case kClassDesc:
      case kProxyClassDesc: {
        --pos_;
        int desc = -2;
        return classDesc(depth, desc);
      }
      case kBlockData:
        return skip(number(1));
      case kBlockDataLong:
        return skip(number(4));
      case kReset:
        handles_.clear();
        return ok_;
      default:
        return ok_ = false;
    }
  }

  std::optional<int> reference() {
    uint64_t handle = number(4);
    if (!ok_ || handle < kBaseHandle || handle - kBaseHandle >= handles_.size()) {
      ok_ = false;
      return std::nullopt;
    }
    return handles_[handle - kBaseHandle];
  }

  static uint64_t primitiveSize(char type) {
    switch (type) {
      case 'B':
      case 'Z':
        return 1;
      case 'C':
      case 'S':
        return 2;
      case 'I':
      case 'F':
        return 4;
      case 'D':
      case 'J':
        return 8;
      default:
        return 0;
    }
  }

  // A class descriptor, new or referenced; `out` is its index in the class table (-1 for null).
  bool classDesc(int depth, int& out) {
    if (depth > kMaxDepth || !ok_) return false;
    uint8_t tag = static_cast<uint8_t>(number(1));
    if (tag == kNull) {
      out = -1;
      return ok_;
    }
    if (tag == kReference) {
      auto found = reference();
      if (!found || *found < 0) return ok_ = false;
      out = *found;
      return true;
    }
    ClassDesc desc;
    if (tag == kClassDesc) {
      std::string_view name = take(number(2));
      if (!ok_) return false;
      // An array class is named "[" followed by its element's type code.
      if (name.size() >= 2 && name[0] == '[') desc.arrayElement = name[1];
      skip(8);  // serialVersionUID
      out = static_cast<int>(classes_.size());
      classes_.push_back(desc);
      newHandle(out);
      classes_[out].flags = static_cast<uint8_t>(number(1));
      uint64_t fields = number(2);
      for (uint64_t i = 0; i < fields && ok_; ++i) {
        char type = static_cast<char>(number(1));
        if (!utf()) return false;
        if (type == 'L' || type == '[') {
          if (!content(depth + 1)) return false;  // the field's class name, a string or a reference
        } else if (primitiveSize(type) == 0) {
          return ok_ = false;
        }
        classes_[out].fieldTypes.push_back(type);
      }
    } else if (tag == kProxyClassDesc) {
      out = static_cast<int>(classes_.size());
      classes_.push_back(desc);
      newHandle(out);
      uint64_t interfaces = number(4);
      for (uint64_t i = 0; i < interfaces && ok_; ++i) utf();
    } else {
      return ok_ = false;
    }
    if (!annotation(depth)) return false;
    int super = -2;
    if (!classDesc(depth + 1, super)) return false;
    classes_[out].super = super;
    return ok_;
  }

  // Block data and objects up to the end marker.
  bool annotation(int depth) {
    while (ok_ && peek() != kEndBlockData) {
      if (!content(depth + 1)) return false;
    }
    return skip(1);
  }

  // The values of every class from the top of the hierarchy down.
  bool classData(int desc, int depth) {
    std::vector<int> hierarchy;
    for (int c = desc; c >= 0; c = classes_[c].super) {
      if (hierarchy.size() > static_cast<size_t>(kMaxDepth)) return ok_ = false;
      hierarchy.push_back(c);
    }
    for (auto it = hierarchy.rbegin(); it != hierarchy.rend() && ok_; ++it) {
      const ClassDesc& c = classes_[*it];
      if (c.flags & kExternalizable) {
        if (!(c.flags & kBlockDataMode)) return ok_ = false;  // old-style external data has no framing
        if (!annotation(depth)) return false;
        continue;
      }
      if (!(c.flags & kSerializable)) continue;
      std::string types = c.fieldTypes;  // the table may grow while the values are read
      for (char type : types) {
        if (type == 'L' || type == '[') {
          if (!content(depth + 1)) return false;
        } else if (!skip(primitiveSize(type))) {
          return false;
        }
      }
      if ((classes_[*it].flags & kWriteMethod) && !annotation(depth)) return false;
    }
    return ok_;
  }

  std::string_view data_;
  size_t pos_ = 0;
  bool ok_ = true;
  std::vector<ClassDesc> classes_;
  std::vector<int> handles_;  // class index per handle, -1 for other objects
};

}  // namespace

size_t javaSerializedLength(std::string_view data) {
  Walker walker(data);
  return walker.stream() ? walker.position() : 0;
}

}  // namespace credentials
