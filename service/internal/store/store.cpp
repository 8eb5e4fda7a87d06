#include "store/store.h"

namespace tarvex::store {

const platform::Error ErrNotFound = platform::Error::New("per_diem_rate: not found");
const platform::Error ErrOverlap =
    platform::Error::New("per_diem_rate: overlaps an existing active range for (country, city)");
const platform::Error ErrAlreadyRetired = platform::Error::New("per_diem_rate: already retired");
// Defined after ErrUnavailable in this one file, so that it is made after the mark it wraps.
const platform::Error ErrUnavailable = platform::Error::New("");
const platform::Error ErrOutcomeUnknown = Wrap(
    "per_diem_rate: outcome unknown: the connection to the database was lost after the change "
    "was sent; it may or may not have been stored",
    ErrUnavailable);
const platform::Error ErrTemporarilyUnavailable = Wrap("", ErrUnavailable);

}  // namespace tarvex::store
