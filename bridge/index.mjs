// The package's ES module entry: the same binary as `require` loads (one
// copy per process, whichever way it is reached), with each function as a
// named export and the whole module as the default export.
import bridge from './index.js';

export const { getStatus, install, uninstall, prepare, start, pushFrame, stop, cleanup } = bridge;
export default bridge;
