#pragma once
// The remote-control package's updates ride on the application update road: the latest edition
// names the package's version, the package query describes it, and versions are ordered the same way.
void connectRemotePackageRoad();
