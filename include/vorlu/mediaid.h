// MediaId: a print medium described by ten plain fields.
#ifndef VORLU_MEDIAID_H
#define VORLU_MEDIAID_H

#include <vorlu/export.h>

#include <iosfwd>
#include <memory>
#include <string>

namespace zelk {
namespace iface {
namespace Vorlu {

// Keeps the ten fields in a separately allocated record that callers reach through accessors,
// which hand strings over by value. This declaration is enough because the public class holds just
// a pointer to the record and a function that copies it. Equality, ordering and the text form
// cover the same fields, so a new field has to be carried into each of them.
class MediaIdImpl;

// A value record with the copy semantics of TestValue.
class VORLU_API MediaId {
 public:
  MediaId();
  // Width, length and weight are adjacent ints and the two flags adjacent bools, so swapped
  // arguments still compile.
  MediaId(std::string name, std::string type, bool isTab, bool isInsert, int width, int length,
          int weight, std::string colorName, int punchCount, int cycleLength);
  MediaId(const MediaId& source);
  MediaId(MediaId&& source) noexcept;
  MediaId& operator=(const MediaId& source);
  MediaId& operator=(MediaId&& source) noexcept;
  ~MediaId();

  std::string getName() const;
  void setName(std::string value);
  std::string getType() const;
  void setType(std::string value);
  bool getIsTab() const;
  void setIsTab(bool value);
  bool getIsInsert() const;
  void setIsInsert(bool value);
  int getWidth() const;
  void setWidth(int value);
  int getLength() const;
  void setLength(int value);
  int getWeight() const;
  void setWeight(int value);
  std::string getColorName() const;
  void setColorName(std::string value);
  int getPunchCount() const;
  void setPunchCount(int value);
  int getCycleLength() const;
  void setCycleLength(int value);

  bool equals(const MediaId& other) const;
  // Lexicographic over the ten fields in order.
  bool lessThan(const MediaId& other) const;
  // "MediaId; name=...; type=...; ...; cycle_length=..."
  std::string toString() const;

 private:
  using CloneFunction = std::shared_ptr<MediaIdImpl> (*)(const MediaIdImpl&);
  // Duplicates a record whose type is incomplete in this header.
  CloneFunction clone;
  // Copying just this pointer would make two media share one record, and a setter on one would
  // show in the other.
  std::shared_ptr<MediaIdImpl> impl;
};

VORLU_API bool operator==(const MediaId& a, const MediaId& b);
VORLU_API bool operator!=(const MediaId& a, const MediaId& b);
// Name decides first: "A4" with width 300 sorts before "B5" with width 100.
VORLU_API bool operator<(const MediaId& a, const MediaId& b);
VORLU_API bool operator>(const MediaId& a, const MediaId& b);
VORLU_API bool operator<=(const MediaId& a, const MediaId& b);
VORLU_API bool operator>=(const MediaId& a, const MediaId& b);
VORLU_API std::ostream& operator<<(std::ostream& stream, const MediaId& value);

}  // namespace Vorlu
}  // namespace iface
}  // namespace zelk

#endif
