// A host application's use of the package, checked by the compiler only.
import * as camera from '..';
import type { ActivationResult, CameraConfiguration, CameraFrame, CameraStatus, SinkState } from '..';

const config: CameraConfiguration = { width: 1280, height: 720, fps: 30, pixelFormat: 'bgra' };

function describe(status: CameraStatus): string {
  const sink: SinkState = status.sinkState;
  const figures = `${sink}: ${status.framesReceived} delivered, ${status.framesDropped} dropped`;
  return status.reason !== undefined ? `${status.reason} (${figures})` : figures;
}

function activationMessage(result: ActivationResult): string | undefined {
  // `error` exists only on a refusal.
  return result.ok ? undefined : result.error;
}

async function run(): Promise<void> {
  const status = await camera.getStatus();
  if (status.cameraStatus !== 'active') {
    const refusal = activationMessage(camera.install());
    if (refusal !== undefined) throw new Error(refusal);
    return;
  }
  camera.prepare(config);
  camera.start(config);
  const frame: CameraFrame = {
    width: 1280,
    height: 720,
    fps: 30,
    timestampUs: Date.now() * 1000,
    data: new ArrayBuffer(1280 * 720 * 4),
  };
  camera.pushFrame(frame);
  console.log(describe(await camera.getStatus()));
  camera.stop();
  camera.cleanup();
  const removal: ActivationResult = camera.uninstall();
  console.log(removal.ok);
}

// Mistakes the declarations must refuse.
// @ts-expect-error a frame's data is an ArrayBuffer, not a view of one
camera.pushFrame({ ...{ width: 1280, height: 720, fps: 30, timestampUs: 0 }, data: new Uint8Array(4) });
// @ts-expect-error the configuration needs a pixel format
camera.prepare({ width: 1280, height: 720, fps: 30 });
// @ts-expect-error stop takes no configuration
camera.stop(config);
// @ts-expect-error not a status word
const word: CameraStatus['cameraStatus'] = 'enabled';
// @ts-expect-error how the frames fare is the sink's state, not a status word
const moved: CameraStatus['cameraStatus'] = 'stalled';

void run;
void word;
void moved;
