/*
 * Checks which hosts the factory makes a plug-in for: a CLAP version with major 0 is refused, so
 * 0.9.9 gets null, while 1.0.0 and 2.0.0 get a plug-in. A null host is refused too.
 */
#include <gtest/gtest.h>

#include "core/instance_registry.h"
#include "tests/spine/fake_fl.h"

namespace {

const clap_plugin_factory_t* factory() {
    return static_cast<const clap_plugin_factory_t*>(FakeFl::entry().get_factory(CLAP_PLUGIN_FACTORY_ID));
}

TEST(Factory, CreatesForHostsOfCompatibleClapVersionsOnly) {
    struct Case {
        clap_version_t version;
        bool created;
    };
    const Case cases[] = {
        {{0, 0, 0}, false}, {{0, 9, 9}, false}, {{1, 0, 0}, true}, {{1, 2, 10}, true}, {{2, 0, 0}, true},
    };
    for (const Case& c : cases) {
        clap_host_t host{c.version, nullptr, "FL Studio", "Image-Line", "", "25.1",
                         nullptr, nullptr, nullptr, nullptr};
        const clap_plugin_t* p = factory()->create_plugin(factory(), &host, "com.plivetfl.bridge");
        EXPECT_EQ(p != nullptr, c.created) << c.version.major << "." << c.version.minor << "." << c.version.revision;
        if (p) p->destroy(p);
    }
    EXPECT_EQ(factory()->create_plugin(factory(), nullptr, "com.plivetfl.bridge"), nullptr);
    // The plug-ins made above were destroyed without init, and only init adds to the count, so it
    // has to be 0 still.
    EXPECT_EQ(instance_registry().count, 0);
}

}  // namespace
