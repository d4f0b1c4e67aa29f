// The checker's site check on the image of split_functions.S, mapped from its file as the checker maps a
// game executable, with one page of a function left unreadable as a page of a running game's image can be:
// the same decisions as the kit's installer makes in a loaded image, and no read outside the image.
#include "common/split_image.hpp"
#include "pe_image.hpp"

#include "memory/hook/function_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace
{
using namespace split_image;

TEST(CheckerSplitFunctions, EverySiteIsDecidedAsTheKitDecidesIt)
{
    const std::vector<std::uint8_t> file = Bytes(NextTimeStamp());
    MappedImage image;
    std::string error;
    ASSERT_TRUE(MapPeImage(file.data(), file.size(), image, error)) << error;
    image.Decommit(kUnreadablePage, kPage);
    const std::uint8_t* end = image.Base() + image.Size();
    EXPECT_EQ(FindImageFunctionExtent(image, image.Base() + Rva(split_a_site)).fragments.size(), 3u);
    for (const SplitSite& c : kSplitSites)
    {
        SCOPED_TRACE(c.why);
        const std::uint8_t* site = image.Base() + Rva(c.site);
        const auto readable = static_cast<std::size_t>(
            FirstUnreadable(site, std::min<std::size_t>(32, static_cast<std::size_t>(end - site))) - site);
        RelocatedCode code;
        HookFailure failure;
        EXPECT_EQ(CheckHookSite(site, readable, FindImageFunctionExtent(image, site), 5, code, failure),
                  c.error == HookError::None);
        EXPECT_EQ(failure.error, c.error) << DescribeHookError(failure.error);
        EXPECT_EQ(failure.at, c.at ? reinterpret_cast<std::uintptr_t>(image.Base() + Rva(c.at)) : 0);
    }
}
} // namespace
