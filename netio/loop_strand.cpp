#include "netio/loop_strand.h"

#include <memory>

namespace netio {

LoopStrand::Strands::Strands(const boost::asio::io_context::executor_type& loop)
    : possibly(boost::asio::make_strand(loop)),
      never(boost::asio::require(possibly, boost::asio::execution::blocking.never)) {}

// The pointer counts the new object's first reference, and the last copy deletes it.
LoopStrand::LoopStrand(const boost::asio::io_context::executor_type& loop)
    : strands_(std::make_unique<Strands>(loop).release()) {}

}  // namespace netio
