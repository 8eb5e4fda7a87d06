// The one translation unit that compiles Asio (separate compilation): every platform library
// that speaks through Asio links the runtime, which holds it.
#include <boost/asio/impl/src.hpp>
