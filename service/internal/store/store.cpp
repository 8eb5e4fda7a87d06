#include "store/store.h"

namespace tarvex::store {

const platform::Error ErrNotFound = platform::Error::New("per_diem_rate: not found");
const platform::Error ErrOverlap =
    platform::Error::New("per_diem_rate: overlaps an existing active range for (country, city)");
const platform::Error ErrAlreadyRetired = platform::Error::New("per_diem_rate: already retired");

}  // namespace tarvex::store
