// Types of the package's ES module entry (index.mjs): the declarations of
// index.d.ts as named exports, and the whole module as the default export.
import * as bridge from './index.js';

export * from './index.js';
export default bridge;
