#include "common/process/RootOnlyWay.h"

#include "common/process/TrustedWalk.h"

#include <cerrno>

namespace {

using Refused = TrustedWalk::Refused;

class RootWayRule : public TrustedWalk::Rule {
public:
    bool ours(uid_t owner) const override { return owner == 0; }
    void root(const UniqueFd&, bool) override {}
    std::optional<UniqueFd> missing(int, const struct stat& parentStat, const std::string&,
                                    const std::string&, const std::string& parentShown) override {
        holds(parentStat, parentShown);
        return std::nullopt;
    }
    void directory(const struct stat& parentStat, int, const struct stat&, const std::string&,
                   const std::string&, const std::string& parentShown) override {
        holds(parentStat, parentShown);
    }
    void reached(const UniqueFd&, bool, const std::string&) override {}
    bool showTargetsFromRoot() const override { return true; }

private:
    static void holds(const struct stat& parentStat, const std::string& parentShown) {
        if (!RootOnlyWay::rootAlone(parentStat))
            throw Refused{"'" + parentShown + "' can be changed by others than root", EPERM};
    }
};

}  // namespace

UniqueFd RootOnlyWay::open(const std::string& path) {
    RootWayRule rule;
    TrustedWalk walk(rule);
    return walk.walk(UniqueFd(), path.starts_with('/') ? path : "/" + path, true, "");
}
