// Call wrappers of the main window's host methods. A method is called by the
// FNV-1a hash of "main." + service + "." + method; the test suite checks each
// constant against that rule.
import { call } from '../runtime.js';

export const methodIds = Object.freeze({
  'GUIService.Snapshot': 1886500514,
  'GUIService.AcknowledgeSnapshot': 1985692882,
  'GUIService.Refresh': 2696308997,
  'GUIService.Reconnect': 4122126279,
  'GUIService.Trigger': 2848325702,
  'GUIService.GetGUIBlob': 3325375938,
  'GUIService.SetGUIBlob': 1734090150,
  'GUIService.RepositoryNaming': 2370858182,
  'GUIService.RenameRepository': 1731525036,
  'RepositoryService.Snapshot': 2799497533,
  'RepositoryService.ChooseAction': 3219507274,
  'RepositoryService.ChooseShare': 1684290107,
  'RepositoryService.ChooseGrant': 1416988886,
  'RepositoryService.ChooseUpload': 1155137217,
  'RepositoryService.ChooseQuarantine': 3515690080,
  'RepositoryService.ChooseShelf': 439832308,
  'RepositoryService.Cancel': 2468657995,
  'PromptBridge.Snapshot': 2105785425,
  'PromptBridge.Resolve': 2590249023,
  'PromptBridge.Cancel': 1442486127,
  'PairingBridge.Snapshot': 288208043,
  'PairingBridge.Close': 358808385,
  'PairingBridge.Cancel': 1746464029,
  'SettingsService.Snapshot': 4236852856,
  'SettingsService.Choose': 2673445037,
  'SettingsService.Cancel': 1433299486,
  'SettingsService.VirtualFolders': 3115120472,
  'SettingsService.DashboardVirtualFolders': 785526804,
  'TimeMachineService.Repositories': 3993252539,
  'TimeMachineService.Context': 3963988158,
  'TimeMachineService.Resolve': 3005509185,
  'TimeMachineService.Commits': 2437090663,
  'TimeMachineService.Changes': 285647072,
  'TimeMachineService.List': 1949481919,
  'TimeMachineService.Density': 3998683337,
  'TimeMachineService.ChooseDestination': 2002927558,
  'TimeMachineService.Fetch': 1963484241,
  'TimeMachineService.Operation': 1519860772,
  'TimeMachineService.Confirm': 3305799153,
  'TimeMachineService.Cancel': 3346073713,
  'TimeMachineService.Close': 1754646125,
  'HeadBrowserService.Open': 710813287,
  'HeadBrowserService.Context': 1497377474,
  'HeadBrowserService.Repository': 3031534591,
  'HeadBrowserService.Close': 2404765921,
  'HeadBrowserService.List': 2454661859,
  'HeadBrowserService.Preview': 104937325,
  'HeadBrowserService.Fill': 158188730,
  'HeadBrowserService.Release': 1622697256,
  'HeadBrowserService.Materialize': 3147328124,
  'HeadBrowserService.Operation': 2266335560,
  'HeadBrowserService.OpenLocal': 979704198,
  'HeadBrowserService.MoveFolder': 3431692106,
  'HeadBrowserService.RecoverMove': 1345854232,
});

// The Snapshot model: the host's record as the page reads it. Lists that the
// host writes as arrays stay arrays even when a broken answer lacks them, so
// that regions never test for their presence.
const listFields = [
  'capabilities', 'servers', 'repositories', 'reservations', 'lock_release_requests', 'errors', 'activity',
  'journal', 'pending_actions', 'notices', 'detachments',
];

export function snapshotRecord(value) {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  const record = { ...value };
  for (const field of listFields) {
    if (!Array.isArray(record[field])) record[field] = [];
  }
  return record;
}

export const GUIService = Object.freeze({
  async Snapshot() {
    return snapshotRecord(await call(methodIds['GUIService.Snapshot']));
  },
  async AcknowledgeSnapshot(revision) {
    await call(methodIds['GUIService.AcknowledgeSnapshot'], revision);
  },
  async Refresh() {
    await call(methodIds['GUIService.Refresh']);
  },
  async Reconnect() {
    await call(methodIds['GUIService.Reconnect']);
  },
  // A server's realm document -> {scope, version, data, conflict}.
  async GetGUIBlob(serverId) {
    return call(methodIds['GUIService.GetGUIBlob'], serverId);
  },
  async SetGUIBlob(serverId, expected, data) {
    return call(methodIds['GUIService.SetGUIBlob'], serverId, expected, data);
  },
  // A repository's name on this computer -> {server_id, repo_id, name, own_name, custom}.
  async RepositoryNaming(serverId, repoId) {
    return call(methodIds['GUIService.RepositoryNaming'], serverId, repoId);
  },
  async RenameRepository(serverId, repoId, name) {
    return call(methodIds['GUIService.RenameRepository'], serverId, repoId, name);
  },
  // An ActionRequest -> its ActionAcceptance record.
  async Trigger(request) {
    const answer = await call(methodIds['GUIService.Trigger'], request);
    const record = answer && typeof answer === 'object' && !Array.isArray(answer) ? answer : {};
    return { accepted: record.accepted === true, code: String(record.code ?? ''), reason: String(record.reason ?? '') };
  },
});

// An acceptance record as the windows answer a choice.
export function acceptanceRecord(answer) {
  const record = answer && typeof answer === 'object' && !Array.isArray(answer) ? answer : {};
  return { accepted: record.accepted === true, code: String(record.code ?? '') };
}

const choose = (name) => async (choice) => acceptanceRecord(await call(methodIds[`RepositoryService.${name}`], choice));

// The folder window's service.
export const RepositoryService = Object.freeze({
  async Snapshot() {
    return call(methodIds['RepositoryService.Snapshot']);
  },
  ChooseAction: choose('ChooseAction'),
  ChooseShare: choose('ChooseShare'),
  ChooseGrant: choose('ChooseGrant'),
  ChooseUpload: choose('ChooseUpload'),
  ChooseQuarantine: choose('ChooseQuarantine'),
  ChooseShelf: choose('ChooseShelf'),
  async Cancel() {
    await call(methodIds['RepositoryService.Cancel']);
  },
});

// The prompt window's bridge.
export const PromptBridge = Object.freeze({
  async Snapshot() {
    return call(methodIds['PromptBridge.Snapshot']);
  },
  async Resolve(choice) {
    return acceptanceRecord(await call(methodIds['PromptBridge.Resolve'], choice));
  },
  async Cancel() {
    await call(methodIds['PromptBridge.Cancel']);
  },
});

// The pairing window's bridge.
export const PairingBridge = Object.freeze({
  async Snapshot() {
    return call(methodIds['PairingBridge.Snapshot']);
  },
  async Close(revision) {
    return acceptanceRecord(await call(methodIds['PairingBridge.Close'], { revision }));
  },
  async Cancel() {
    await call(methodIds['PairingBridge.Cancel']);
  },
});

// The server settings window's service.
export const SettingsService = Object.freeze({
  async Snapshot() {
    return call(methodIds['SettingsService.Snapshot']);
  },
  async Choose(action, serverId) {
    return acceptanceRecord(await call(methodIds['SettingsService.Choose'], { action, server_id: serverId }));
  },
  async Cancel() {
    await call(methodIds['SettingsService.Cancel']);
  },
  async VirtualFolders(enabled, revision) {
    return acceptanceRecord(await call(methodIds['SettingsService.VirtualFolders'], enabled, revision));
  },
  async DashboardVirtualFolders(serverId, enabled, revision) {
    return acceptanceRecord(await call(methodIds['SettingsService.DashboardVirtualFolders'], serverId, enabled, revision));
  },
});

// A service's calls, each answering the host's record or rejecting with its
// rendered text.
const serviceCalls = (service, methods) =>
  Object.freeze(
    Object.fromEntries(methods.map((m) => [m, (...args) => call(methodIds[`${service}.${m}`], ...args)])),
  );

// The time machine's calls answer the daemon's records as they are.
export const TimeMachineService = serviceCalls('TimeMachineService', ['Repositories', 'Context', 'Resolve', 'Commits',
  'Changes', 'List', 'Density', 'ChooseDestination', 'Fetch', 'Operation', 'Confirm', 'Cancel', 'Close']);

// The server browser's calls.
export const HeadBrowserService = serviceCalls('HeadBrowserService', ['Open', 'Context', 'Repository', 'Close', 'List',
  'Preview', 'Fill', 'Release', 'Materialize', 'Operation', 'OpenLocal', 'MoveFolder', 'RecoverMove']);
